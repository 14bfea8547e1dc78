/*
 * Places test input so that it ends just before a no-access page, and makes faults end the program
 * with exit code 3. Each GuardedMemory adds its guard page to a list shared under a reader-writer
 * lock. The vectored handler checks a faulting address against that list, and the
 * unhandled-exception filter ends the program on any other crash that nothing handles. The
 * constructor installs both handlers before it makes its buffer.
 */
#include "guardedmemory.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace compresstest {

const char* volatile CrashContext = "";

namespace {

SRWLOCK GuardsLock = SRWLOCK_INIT;
std::vector<const unsigned char*> Guards;  // the first byte of each guard page
size_t PageSize = 0;

bool InGuard(const void* address) {
    const unsigned char* p = static_cast<const unsigned char*>(address);
    bool found = false;
    AcquireSRWLockShared(&GuardsLock);
    // Each guard covers PageSize bytes, starting at its first byte.
    for (const unsigned char* guard : Guards) found = found || (p >= guard && p < guard + PageSize);
    ReleaseSRWLockShared(&GuardsLock);
    return found;
}

[[noreturn]] void EndProgram(const char* what, unsigned long code) {
    fprintf(stderr, "%s (exception %08lX) in: %s\n", what, code, CrashContext);
    fflush(stderr);
    // Ending through TerminateProcess with code 3 gives no handler a chance to change the outcome;
    // the loop only keeps the function from returning.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
}

// First in line, before any handler of the code under test can swallow it.
LONG CALLBACK EndOnGuardRead(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    // For an access violation, ExceptionInformation[1] holds the faulting address.
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
        InGuard(reinterpret_cast<const void*>(record->ExceptionInformation[1])))
        EndProgram("read past the end of guarded input", record->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info) { EndProgram("crashed", info->ExceptionRecord->ExceptionCode); }

BOOL CALLBACK Install(PINIT_ONCE, PVOID, PVOID*) {
    AddVectoredExceptionHandler(1, EndOnGuardRead);
    SetUnhandledExceptionFilter(EndOnCrash);
    return TRUE;
}

}  // namespace

void EndProgramOnCrash() {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(&once, Install, NULL, NULL);
}

GuardedMemory::GuardedMemory(size_t capacity) {
    EndProgramOnCrash();
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    // Rounds up to whole pages: with 4096-byte pages, a capacity of 5000 gives 8192.
    committed_ = (capacity + page_ - 1) / page_ * page_;
    base_ = static_cast<unsigned char*>(VirtualAlloc(NULL, committed_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    // When the guard cannot be made no-access, the block is released and Valid() reports false.
    if (base_ && !VirtualProtect(base_ + committed_, page_, PAGE_NOACCESS, &old)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        base_ = NULL;
    }
    if (!base_) return;
    AcquireSRWLockExclusive(&GuardsLock);
    PageSize = page_;
    Guards.push_back(base_ + committed_);
    ReleaseSRWLockExclusive(&GuardsLock);
}

GuardedMemory::~GuardedMemory() {
    if (!base_) return;
    AcquireSRWLockExclusive(&GuardsLock);
    for (size_t i = 0; i < Guards.size(); ++i)
        if (Guards[i] == base_ + committed_) Guards.erase(Guards.begin() + i--);
    ReleaseSRWLockExclusive(&GuardsLock);
    VirtualFree(base_, 0, MEM_RELEASE);
}

const unsigned char* GuardedMemory::Place(const std::vector<unsigned char>& bytes) {
    if (!base_ || bytes.size() > committed_) return NULL;
    // Ends the bytes flush against the guard: 3 bytes in an 8192-byte block start at offset 8189,
    // so reading a fourth byte faults.
    unsigned char* at = base_ + committed_ - bytes.size();
    if (!bytes.empty()) memcpy(at, bytes.data(), bytes.size());
    return at;
}

}  // namespace compresstest
