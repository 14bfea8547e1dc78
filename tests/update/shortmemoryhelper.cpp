// The helper's update mode in a process whose heap fails: the first
// allocation of the size given that the mode asks for throws std::bad_alloc,
// as an exhausted heap does. With -exhausted, the heap stays exhausted from
// then on: every later operator new throws, and every malloc, calloc and
// realloc of this program answers NULL. Run as
// `shortmemoryhelper.exe [-exhausted] <size> <archive>` from an install
// directory, like `MorvatilHelper.exe -update <archive>`; the exit code is
// the mode's, 4 when no allocation of that size came, or 5 when the C
// runtime's allocation functions could not be taken over.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include "7zCrc.h"
#include "importpatch.h"
#include "modes.h"

static size_t FailingSize = 0;  // 0 until the mode starts
static LONG Failed = 0;
static bool StaysExhausted = false;

static bool Exhausted() { return StaysExhausted && Failed != 0; }

typedef void*(__cdecl* MallocFn)(size_t);
typedef void*(__cdecl* CallocFn)(size_t, size_t);
typedef void*(__cdecl* ReallocFn)(void*, size_t);
static MallocFn RealMalloc = NULL;
static CallocFn RealCalloc = NULL;
static ReallocFn RealRealloc = NULL;

static bool FailNextMalloc = false;

// The program's own calls of the C runtime reach these; the system's DLLs
// keep their heaps, as they do on a real machine whose process ran out.
static void* __cdecl FailingMalloc(size_t size) {
    if (FailNextMalloc) {
        FailNextMalloc = false;
        return NULL;
    }
    return Exhausted() ? NULL : RealMalloc(size);
}
static void* __cdecl FailingCalloc(size_t count, size_t size) {
    return Exhausted() ? NULL : RealCalloc(count, size);
}
static void* __cdecl FailingRealloc(void* block, size_t size) {
    return Exhausted() && size != 0 ? NULL : RealRealloc(block, size);
}

// The language runtime makes some of what a throw needs on the first throw,
// with malloc: the lock of the emergency pool that holds exceptions when
// malloc fails, the thread's exception globals, the unwinder's sorted
// tables. With malloc failing for good, that first throw could not even be
// made. One exception thrown here, whose own allocation fails so that it
// comes from the emergency pool, has them made while memory is plentiful,
// as in any process that has thrown before.
static void MakeReadyToThrow() {
    FailNextMalloc = true;
    try {
        throw 0;
    } catch (int) {
    }
    FailNextMalloc = false;
}

void* operator new(size_t size) {
    if (FailingSize != 0 && size == FailingSize && InterlockedExchange(&Failed, 1) == 0) throw std::bad_alloc();
    void* block = malloc(size != 0 ? size : 1);
    if (block == NULL) throw std::bad_alloc();
    return block;
}

void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }

int main(int argc, char** argv) {
    int arg = 1;
    if (argc == 4 && strcmp(argv[1], "-exhausted") == 0) {
        StaysExhausted = true;
        ++arg;
    }
    if (argc - arg != 2) return 2;
    CrcGenerateTable();
    const HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    if (runtime == NULL) return 5;
    RealMalloc = reinterpret_cast<MallocFn>(reinterpret_cast<void*>(GetProcAddress(runtime, "malloc")));
    RealCalloc = reinterpret_cast<CallocFn>(reinterpret_cast<void*>(GetProcAddress(runtime, "calloc")));
    RealRealloc = reinterpret_cast<ReallocFn>(reinterpret_cast<void*>(GetProcAddress(runtime, "realloc")));
    if (RealMalloc == NULL || RealCalloc == NULL || RealRealloc == NULL) return 5;
    testsupport::ImportPatch mallocPatch("msvcrt.dll", "malloc", reinterpret_cast<void*>(FailingMalloc));
    testsupport::ImportPatch callocPatch("msvcrt.dll", "calloc", reinterpret_cast<void*>(FailingCalloc));
    testsupport::ImportPatch reallocPatch("msvcrt.dll", "realloc", reinterpret_cast<void*>(FailingRealloc));
    if (!(mallocPatch.Applied() && callocPatch.Applied() && reallocPatch.Applied())) return 5;
    if (StaysExhausted) MakeReadyToThrow();
    FailingSize = strtoul(argv[arg], NULL, 10);
    const int code = UpdateMode(argv[arg + 1]);
    return Failed != 0 ? code : 4;
}
