// The helper's update mode in a process whose heap fails once: the first
// allocation of the size given that the mode asks for throws std::bad_alloc,
// as an exhausted heap does. Run as `shortmemoryhelper.exe <size> <archive>`
// from an install directory, like `MorvatilHelper.exe -update <archive>`; the
// exit code is the mode's, or 4 when no allocation of that size came.
#include <windows.h>

#include <stdlib.h>

#include <new>

#include "7zCrc.h"
#include "modes.h"

static size_t FailingSize = 0;  // 0 until the mode starts
static LONG Failed = 0;

void* operator new(size_t size) {
    if (FailingSize != 0 && size == FailingSize && InterlockedExchange(&Failed, 1) == 0) throw std::bad_alloc();
    void* block = malloc(size != 0 ? size : 1);
    if (block == NULL) throw std::bad_alloc();
    return block;
}

void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    CrcGenerateTable();
    const size_t size = strtoul(argv[1], NULL, 10);
    FailingSize = size;
    const int code = UpdateMode(argv[2]);
    return Failed != 0 ? code : 4;
}
