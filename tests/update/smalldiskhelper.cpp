// The helper's update mode on an install volume with only so many bytes free:
// the free-space query is answered with the number given. Run as
// `smalldiskhelper.exe <free bytes> <archive>` from an install directory, like
// `MorvatilHelper.exe -update <archive>`; the exit code is the mode's, or 3
// when the query asked about another directory than the install directory.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "7zCrc.h"
#include "modes.h"
#include "updatemode.h"

static uint64_t FreeBytes = 0;

static bool AnswerFreeBytes(const char* directory, uint64_t* freeBytes) {
    char exe[MAX_PATH];
    const DWORD length = GetModuleFileNameA(NULL, exe, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) ExitProcess(3);
    strrchr(exe, '\\')[1] = 0;
    if (lstrcmpiA(exe, directory) != 0) ExitProcess(3);
    *freeBytes = FreeBytes;
    return true;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    CrcGenerateTable();
    FreeBytes = strtoull(argv[1], NULL, 10);
    UpdateFreeSpaceQuery = AnswerFreeBytes;
    return UpdateMode(argv[2]);
}
