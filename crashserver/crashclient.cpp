/*
 * Keeps one registered game's state on the server side. The constructor caps the game's entry
 * count and notes the start time, Initialize opens the game and makes two manual-reset events, and
 * the destructor cancels waits and the dump thread before closing those handles. Reads from the
 * game are four-byte words through ReadWord or one bulk copy of its entries. RefreshEntries
 * allocates the entry array once, with one extra slot named "ptime" that UpdateUptimeEntry fills
 * with milliseconds since construction.
 */
#include "crashserver/crashclient.h"

#include <stdlib.h>
#include <string.h>

#include <new>

CrashClient::CrashClient(CrashServer* server, DWORD processId, DWORD dumpType, uint32_t threadIdAddress,
                         uint32_t exceptionPointersAddress, uint32_t assertionInfoAddress,
                         const CustomInfo& customInfo)
    : Server(server),
      ProcessId(processId),
      DumpType(dumpType),
      ExceptionPointersAddress(exceptionPointersAddress),
      AssertionInfoAddress(assertionInfoAddress),
      EntriesAddress(customInfo.Address),
      EntryCount(customInfo.Count < MaxEntries ? customInfo.Count : MaxEntries),
      Entries(NULL),
      ThreadIdAddress(threadIdAddress),
      Process(NULL),
      DumpRequestEvent(NULL),
      DumpGeneratedEvent(NULL),
      DumpRequestWait(NULL),
      DumpThread(NULL),
      StopDumps(NULL),
      ProcessExitWait(NULL),
      DumpHandedOn(false),
      LastTwin(Twin::KeptOrNone),
      NextGameDump(NULL) {
    UploadUrl[0] = 0;
    LogPath[0] = 0;
    GetSystemTimeAsFileTime(&StartTime);
}

CrashClient::~CrashClient() {
    // Cancelled first: a wait callback or the dump thread may still use Process, the events or
    // Entries, which are released just after.
    CancelWaits();
    if (Process) CloseHandle(Process);
    if (DumpRequestEvent) CloseHandle(DumpRequestEvent);
    if (DumpGeneratedEvent) CloseHandle(DumpGeneratedEvent);
    delete[] Entries;
}

bool CrashClient::Initialize() {
    Process = OpenProcess(GENERIC_ALL, FALSE, ProcessId);
    if (!Process) return false;
    // Manual-reset (TRUE): each stays signalled until reset explicitly, so a request is not lost
    // between waits.
    DumpRequestEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!DumpRequestEvent) return false;
    DumpGeneratedEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    return DumpGeneratedEvent != NULL;
}

void CrashClient::CancelWaits() {
    // Waiting here is what keeps a dump being written for this record from
    // outliving it; so this never runs on a wait thread of ours.
    if (DumpRequestWait) UnregisterWaitEx(DumpRequestWait, INVALID_HANDLE_VALUE);
    DumpRequestWait = NULL;
    if (DumpThread) {
        SetEvent(StopDumps);
        WaitForSingleObject(DumpThread, INFINITE);
        CloseHandle(DumpThread);
        DumpThread = NULL;
    }
    if (StopDumps) CloseHandle(StopDumps);
    StopDumps = NULL;
    if (ProcessExitWait) UnregisterWaitEx(ProcessExitWait, INVALID_HANDLE_VALUE);
    ProcessExitWait = NULL;
}

bool CrashClient::SetText(char (&field)[TextSize], const char* text) {
    if (!text) return false;
    // Finds the NUL within the 512 bytes; copying through it (length + 1) keeps the terminator,
    // and a text with no NUL there leaves the field as it was.
    const void* end = memchr(text, 0, TextSize);
    if (!end) return false;
    memcpy(field, text, static_cast<const char*>(end) - text + 1);
    return true;
}

bool CrashClient::SetUploadUrl(const char* text) {
    return SetText(UploadUrl, text);
}

bool CrashClient::SetLogPath(const char* text) {
    return SetText(LogPath, text);
}

const char* CrashClient::GetUploadUrl() const {
    // An empty field reads as not given.
    return UploadUrl[0] ? UploadUrl : NULL;
}

const char* CrashClient::GetLogPath() const {
    return LogPath[0] ? LogPath : NULL;
}

bool CrashClient::ReadWord(uint32_t address, uint32_t* value) const {
    // A short read counts as failure, so *value is meaningful only when this returns true.
    SIZE_T read = 0;
    return ReadProcessMemory(Process, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), value,
                             sizeof *value, &read) &&
           read == sizeof *value;
}

bool CrashClient::ReadExceptionPointers(uint32_t* value) const {
    return ReadWord(ExceptionPointersAddress, value);
}

bool CrashClient::ReadCrashThreadId(uint32_t* value) const {
    return ReadWord(ThreadIdAddress, value);
}

void CrashClient::RefreshEntries() {
    const uint32_t n = EntryCount;
    if (!Entries) {
        // Capped count: (n + 1) * 256 bytes cannot overflow. When even that
        // cannot be had, the entries are skipped and the next request tries again.
        Entries = new (std::nothrow) KeyValueEntry[n + 1];
        if (!Entries) return;
        // The "ptime" slot sits at index n, after the game's entries; its name is set once, since
        // the copy below writes only the first n.
        Entries[n].SetName(L"ptime");
    }
    if (n > 0) {
        SIZE_T read = 0;
        // On a failed or short copy this returns without stamping ptime.
        if (!ReadProcessMemory(Process, reinterpret_cast<const void*>(static_cast<uintptr_t>(EntriesAddress)),
                               Entries, n * sizeof(KeyValueEntry), &read) ||
            read != n * sizeof(KeyValueEntry))
            return;
    }
    UpdateUptimeEntry();
}

void CrashClient::UpdateUptimeEntry() {
    if (!Entries) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER start, current;
    start.LowPart = StartTime.dwLowDateTime;
    start.HighPart = StartTime.dwHighDateTime;
    current.LowPart = now.dwLowDateTime;
    current.HighPart = now.dwHighDateTime;
    // FILETIME counts 100-ns units: / 10 gives microseconds, / 1000 milliseconds, e.g. 25,000,000
    // units is 2500 ms.
    const unsigned long long milliseconds = (current.QuadPart - start.QuadPart) / 10 / 1000;
    _i64tow_s(static_cast<long long>(milliseconds), Entries[EntryCount].Value, KeyValueEntry::TextUnits, 10);
}

const KeyValueEntry* CrashClient::GetEntries(uint32_t* count) const {
    // The count includes the ptime slot, e.g. 3 game entries report 4; before the first allocation
    // it is 0 with NULL returned.
    if (count) *count = Entries ? EntryCount + 1 : 0;
    return Entries;
}
