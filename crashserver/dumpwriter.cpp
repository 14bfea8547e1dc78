#include "crashserver/dumpwriter.h"

#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "crashserver/crashrecords.h"

namespace {

// dbghelp is single-threaded within a process: its calls, asked for at once
// by the games of one server or of several, run one at a time. The game a
// writer is for goes first: ahead of every dump of another process that
// waits, and its whole request (its normal dump, then its full-memory twin)
// is one turn, which no dump of another process enters. It waits for a call
// already running as long as that call's target lives, however slow the
// call is. Under Wine a dump of a process that ends while it is being dumped
// can stay inside MiniDumpWriteDump for minutes, or for good; the game's own
// crash must not wait for that, so once such a call has held dbghelp for
// kStuckAfterEndMs since its target was seen ended, the game's dump goes
// beside it. The clean-up after a failed call waits as the game's call
// does: it too goes beside such a stuck call, and beside nothing else.
// Apart from these two, nothing runs beside a call or a clean-up.
const DWORD kStuckAfterEndMs = 1000;
// How often a waiter that a stuck call would let through looks at the
// targets of the calls it waits for.
const DWORD kStuckPollMs = 50;

// The gate is a static that dump threads use for as long as they run, and
// some run on while the process exits (another process's slow dump, a twin
// left out, a call stuck for good): it holds nothing that static
// destruction would free, so it is never destroyed. Its turns live on the
// stacks of the threads that take them.
class DbghelpGate {
public:
    // One thread's turn at dbghelp: its dump call, then perhaps the clean-up
    // after it. Listed from the start of the call until Leave.
    struct Turn {
        explicit Turn(HANDLE process) : Process(process) {}
        HANDLE Process;          // the target, open until Leave
        bool InCall = false;     // inside MiniDumpWriteDump
        bool Working = false;    // running dbghelp's code: the call or the clean-up
        ULONGLONG EndedSeen = 0; // when its target was first seen ended; 0 before
        Turn* Next = NULL;       // the next listed turn
    };

    // The game's request, from before its normal dump until its twin has
    // come back: dumps of other processes wait until it is over.
    void BeginFirstRequest() {
        AcquireSRWLockExclusive(&lock_);
        ++firstRequests_;
        ReleaseSRWLockExclusive(&lock_);
    }
    void EndFirstRequest() {
        AcquireSRWLockExclusive(&lock_);
        --firstRequests_;
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&changed_);
    }

    // Returns when the dump call may run. A call of the game's request
    // (`first`) goes beside nothing but stuck calls; any other call waits
    // until nothing is listed and no request of the game's is under way.
    void EnterCall(Turn* turn, bool first) {
        AcquireSRWLockExclusive(&lock_);
        if (first)
            WaitUntil([&](DWORD* recheckMs) { return OnlyStuckBeside(turn, recheckMs); });
        else
            WaitUntil([&](DWORD*) { return turns_ == NULL && firstRequests_ == 0; });
        turn->InCall = true;
        turn->Working = true;
        turn->Next = turns_;
        turns_ = turn;
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&changed_);
    }

    // The call has come back. With `cleanUp`, returns when its clean-up may
    // run: as the game's call would, beside nothing but stuck calls.
    void CallReturned(Turn* turn, bool cleanUp) {
        AcquireSRWLockExclusive(&lock_);
        turn->InCall = false;
        turn->Working = false;
        if (cleanUp) {
            WaitUntil([&](DWORD* recheckMs) { return OnlyStuckBeside(turn, recheckMs); });
            turn->Working = true;
        }
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&changed_);
    }

    void Leave(Turn* turn) {
        AcquireSRWLockExclusive(&lock_);
        Turn** link = &turns_;
        while (*link && *link != turn) link = &(*link)->Next;
        if (*link) *link = turn->Next;
        turn->Next = NULL;
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&changed_);
    }

private:
    // Under lock_: whether every other turn that runs dbghelp's code now is
    // a call stuck on a target that has ended. Notes when a target is first
    // seen ended; lowers `recheckMs` to when a target is to be looked at
    // again or a call will count as stuck.
    bool OnlyStuckBeside(const Turn* self, DWORD* recheckMs) {
        const ULONGLONG now = GetTickCount64();
        bool only = true;
        for (Turn* other = turns_; other; other = other->Next) {
            if (other == self || !other->Working) continue;
            if (other->InCall && other->EndedSeen == 0 && WaitForSingleObject(other->Process, 0) == WAIT_OBJECT_0)
                other->EndedSeen = now;
            if (other->InCall && other->EndedSeen != 0 && now - other->EndedSeen >= kStuckAfterEndMs) continue;
            only = false;
            if (!other->InCall) continue;  // a clean-up: it ends, and says so
            const DWORD recheck = other->EndedSeen != 0
                                      ? static_cast<DWORD>(other->EndedSeen + kStuckAfterEndMs - now)
                                      : kStuckPollMs;
            if (recheck < *recheckMs) *recheckMs = recheck;
        }
        return only;
    }

    // Under lock_: sleeps until `ready` holds, woken by every change of the
    // turns and, while a target may end or a call become stuck, by time.
    template <typename Ready>
    void WaitUntil(Ready ready) {
        for (;;) {
            DWORD recheckMs = INFINITE;
            if (ready(&recheckMs)) return;
            SleepConditionVariableSRW(&changed_, &lock_, recheckMs, 0);
        }
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    Turn* turns_ = NULL;
    unsigned firstRequests_ = 0;
};
static_assert(std::is_trivially_destructible<DbghelpGate>::value,
              "dump threads still use the gate while the process exits: it must never be destroyed");

DbghelpGate Dbghelp;

// The game's request held as one turn for as long as this lives; nothing
// for a dump of another process.
class FirstRequest {
public:
    explicit FirstRequest(bool first) : first_(first) {
        if (first_) Dbghelp.BeginFirstRequest();
    }
    ~FirstRequest() {
        if (first_) Dbghelp.EndFirstRequest();
    }
    FirstRequest(const FirstRequest&) = delete;
    FirstRequest& operator=(const FirstRequest&) = delete;

private:
    const bool first_;
};

std::wstring FormatGuid(const wchar_t* format, const GUID& guid) {
    wchar_t text[37];
    _snwprintf(text, 37, format, static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
               guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
               guid.Data4[7]);
    text[36] = 0;
    return text;
}

// The path of a dump's full-memory twin: its ".dmp" replaced by "-full.dmp".
std::wstring FullDumpPathOf(const std::wstring& dumpPath) {
    return dumpPath.substr(0, dumpPath.size() >= 4 ? dumpPath.size() - 4 : 0) + L"-full.dmp";
}

// Marks an open file to be removed when its last handle closes, or clears
// that mark.
bool SetDeleteOnClose(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

HANDLE CreateDumpFile(const std::wstring& path) {
    // CREATE_NEW: a dump never replaces a file, not even an older dump. Read
    // access: what was written is read back to check it. A dump file is to
    // be removed on close until it has been found whole: a dump still being
    // written when the process ends, however it ends, leaves nothing behind.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) SetDeleteOnClose(file, true);
    return file;
}

// Exactly `size` bytes at `offset`; false on anything less.
bool ReadAt(HANDLE file, uint64_t offset, void* out, DWORD size) {
    OVERLAPPED at;
    ZeroMemory(&at, sizeof at);
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, out, size, &read, &at) && read == size;
}

// [start, start + length) lies within a file of `size` bytes, whatever
// values the file gave: nothing is added that could overflow.
bool Within(uint64_t start, uint64_t length, uint64_t size) {
    return start <= size && length <= size - start;
}

// "MDMP" as the header's first 32-bit word.
const ULONG32 kMinidumpSignature = 0x504d444d;

// Counts and sizes come from the file, so tables are read a slice at a time.
const DWORD kSlice = 64;

// Calls `check` on each of `count` records of type T that lie at `offset`,
// a slice at a time; false when a read fails or a check does.
template <typename T, typename Check>
bool EachRecord(HANDLE file, uint64_t offset, uint64_t count, Check check) {
    T slice[kSlice];
    for (uint64_t first = 0; first < count; first += kSlice) {
        const DWORD n = static_cast<DWORD>(count - first < kSlice ? count - first : kSlice);
        if (!ReadAt(file, offset + first * sizeof(T), slice, n * sizeof(T))) return false;
        for (DWORD i = 0; i < n; ++i)
            if (!check(slice[i])) return false;
    }
    return true;
}

static_assert(sizeof(MINIDUMP_DIRECTORY) == 12, "layout");
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16, "layout");
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) == 16, "layout");

// A memory list (a count, then descriptors that each point at their bytes):
// the list fits its stream, and every range lies within the file.
bool HoldsMemoryList(HANDLE file, const MINIDUMP_LOCATION_DESCRIPTOR& stream, uint64_t size) {
    ULONG32 count = 0;
    if (stream.DataSize < sizeof count || !ReadAt(file, stream.Rva, &count, sizeof count)) return false;
    if (uint64_t(count) * sizeof(MINIDUMP_MEMORY_DESCRIPTOR) > stream.DataSize - sizeof count) return false;
    return EachRecord<MINIDUMP_MEMORY_DESCRIPTOR>(file, uint64_t(stream.Rva) + sizeof count, count,
                                                  [size](const MINIDUMP_MEMORY_DESCRIPTOR& range) {
                                                      return Within(range.Memory.Rva, range.Memory.DataSize, size);
                                                  });
}

// A full-memory list: its ranges lie back to back from one base.
bool HoldsMemory64List(HANDLE file, const MINIDUMP_LOCATION_DESCRIPTOR& stream, uint64_t size) {
    struct {
        ULONG64 Count;
        ULONG64 BaseRva;
    } head;
    if (stream.DataSize < sizeof head || !ReadAt(file, stream.Rva, &head, sizeof head)) return false;
    if (head.Count > (stream.DataSize - sizeof head) / sizeof(MINIDUMP_MEMORY_DESCRIPTOR64) || head.BaseRva > size)
        return false;
    uint64_t end = head.BaseRva;
    return EachRecord<MINIDUMP_MEMORY_DESCRIPTOR64>(file, uint64_t(stream.Rva) + sizeof head, head.Count,
                                                    [&end, size](const MINIDUMP_MEMORY_DESCRIPTOR64& range) {
                                                        if (!Within(end, range.DataSize, size)) return false;
                                                        end += range.DataSize;
                                                        return true;
                                                    });
}

bool HoldsStream(HANDLE file, const MINIDUMP_DIRECTORY& entry, uint64_t size) {
    if (!Within(entry.Location.Rva, entry.Location.DataSize, size)) return false;
    switch (entry.StreamType) {
    case MemoryListStream:
        return HoldsMemoryList(file, entry.Location, size);
    case Memory64ListStream:
        return HoldsMemory64List(file, entry.Location, size);
    default:
        return true;
    }
}

// One file of a dump, closed on every way out. Unless it was found whole and
// kept it is removed again, so that whatever lies in the dump directory is a
// complete dump.
struct DumpFile {
    HANDLE Handle = INVALID_HANDLE_VALUE;
    std::wstring Path;
    bool Kept = false;
    ~DumpFile() { Close(); }
    void Close() {
        if (Handle == INVALID_HANDLE_VALUE) return;
        CloseHandle(Handle);
        Handle = INVALID_HANDLE_VALUE;
        // Gone already when the mark to remove it on close held.
        if (!Kept) DeleteFileW(Path.c_str());
    }
    bool Create(const std::wstring& path) {
        Path = path;
        Handle = CreateDumpFile(path);
        return Handle != INVALID_HANDLE_VALUE;
    }
    // Keeps the file when the call that wrote it succeeded and it holds all
    // it claims. Wine's MiniDumpWriteDump answers success even when its
    // writes failed: on a full volume it leaves the file empty or cut short.
    bool Keep(bool written) {
        Kept = written && IsWholeMinidump(Handle) && SetDeleteOnClose(Handle, false);
        return Kept;
    }
};

// Writes one file with dbghelp, held at its gate. Wine's MiniDumpWriteDump
// gives up on a process that has ended without undoing the symbol set-up it
// made for it: that leaks the modules it loaded (megabytes each time), and
// a later process handle of the same value would be dumped with the ended
// process's modules. A failed call has its set-up undone here; nothing else
// in the program sets symbols up.
bool WriteThroughDbghelp(MiniDumpWriteDumpFn writeDump, SymCleanupFn symCleanup, bool first, HANDLE process,
                         DWORD processId, HANDLE file, DWORD dumpType, PMINIDUMP_EXCEPTION_INFORMATION exception,
                         PMINIDUMP_USER_STREAM_INFORMATION streams) {
    DbghelpGate::Turn turn(process);
    Dbghelp.EnterCall(&turn, first);
    const bool written =
        writeDump(process, processId, file, static_cast<MINIDUMP_TYPE>(dumpType), exception, streams, NULL) != FALSE;
    const bool cleanUp = !written && symCleanup;
    Dbghelp.CallReturned(&turn, cleanUp);
    if (cleanUp) symCleanup(process);
    Dbghelp.Leave(&turn);
    return written;
}

bool ReadWhole(HANDLE process, const void* address, void* out, SIZE_T size) {
    SIZE_T read = 0;
    return ReadProcessMemory(process, address, out, size, &read) && read == size;
}

// A crash's exception pointers, record and context, copied out of the target.
struct ExceptionCopy {
    EXCEPTION_POINTERS Pointers;
    EXCEPTION_RECORD Record;
    CONTEXT Context;
};

// Given pointers into the target, Wine's dbghelp reads the exception record
// itself without checking it: it copies as many parameters as the record
// claims into a fixed array, and after a failed read (a game that is dying)
// it uses whatever lay on its stack. So the record and the context are read
// and checked here, and dbghelp is given these copies. False when any part
// cannot be read.
bool CopyException(HANDLE process, const EXCEPTION_POINTERS* inTarget, ExceptionCopy* copy) {
    EXCEPTION_POINTERS pointers;
    if (!ReadWhole(process, inTarget, &pointers, sizeof pointers) ||
        !ReadWhole(process, pointers.ExceptionRecord, &copy->Record, sizeof copy->Record) ||
        !ReadWhole(process, pointers.ContextRecord, &copy->Context, sizeof copy->Context))
        return false;
    // No record holds more; a larger count is damage, and the parameters
    // that the record does hold are kept.
    if (copy->Record.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS)
        copy->Record.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    copy->Pointers.ExceptionRecord = &copy->Record;
    copy->Pointers.ContextRecord = &copy->Context;
    return true;
}

}  // namespace

TwinProgress::TwinProgress() : Now(NoTwin) {
    InitializeSRWLock(&Lock);
}

void TwinProgress::Reset() {
    AcquireSRWLockExclusive(&Lock);
    Now = NoTwin;
    ReleaseSRWLockExclusive(&Lock);
}

void TwinProgress::Begin(const std::wstring& normalPath) {
    // Copied before the lock is taken: nothing under it allocates.
    std::wstring path(normalPath);
    AcquireSRWLockExclusive(&Lock);
    NormalPath.swap(path);
    Now = TwinWriting;
    ReleaseSRWLockExclusive(&Lock);
}

template <typename Keep>
bool TwinProgress::Settle(Keep keep) {
    AcquireSRWLockExclusive(&Lock);
    const bool kept = Now != TwinLeftOut && keep();
    if (Now != TwinLeftOut) Now = TwinSettled;
    ReleaseSRWLockExclusive(&Lock);
    return kept;
}

bool TwinProgress::LeaveOutTwin(std::wstring* normalPath) {
    AcquireSRWLockExclusive(&Lock);
    const bool leftOut = Now == TwinWriting;
    if (leftOut) {
        Now = TwinLeftOut;
        normalPath->swap(NormalPath);
    }
    ReleaseSRWLockExclusive(&Lock);
    return leftOut;
}

bool IsWholeMinidump(HANDLE file) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0) return false;
    const uint64_t size = static_cast<uint64_t>(length.QuadPart);
    MINIDUMP_HEADER header;
    if (size < sizeof header || !ReadAt(file, 0, &header, sizeof header) || header.Signature != kMinidumpSignature)
        return false;
    if (!Within(header.StreamDirectoryRva, uint64_t(header.NumberOfStreams) * sizeof(MINIDUMP_DIRECTORY), size))
        return false;
    return EachRecord<MINIDUMP_DIRECTORY>(file, header.StreamDirectoryRva, header.NumberOfStreams,
                                          [file, size](const MINIDUMP_DIRECTORY& entry) {
                                              return HoldsStream(file, entry, size);
                                          });
}

std::wstring GuidToText(const GUID& guid) {
    return FormatGuid(L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid);
}

std::wstring GuidToHexDigits(const GUID& guid) {
    return FormatGuid(L"%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", guid);
}

DumpWriter::DumpWriter(const std::wstring& dumpDirectory, const wchar_t* filePrefix)
    : DbghelpModule(NULL),
      WriteDumpEntry(NULL),
      Rpcrt4Module(NULL),
      UuidCreateEntry(NULL),
      DumpDirectory(dumpDirectory),
      FilePrefix(filePrefix ? filePrefix : L""),
      FirstProcessId(0) {
    InitializeCriticalSection(&ModuleLock);
    InitializeCriticalSection(&LookupLock);
}

DumpWriter::~DumpWriter() {
    if (DbghelpModule) FreeLibrary(DbghelpModule);
    if (Rpcrt4Module) FreeLibrary(Rpcrt4Module);
    DeleteCriticalSection(&LookupLock);
    DeleteCriticalSection(&ModuleLock);
}

HMODULE DumpWriter::LoadOnce(HMODULE* module, const wchar_t* name) {
    EnterCriticalSection(&ModuleLock);
    if (!*module) *module = LoadLibraryW(name);
    HMODULE loaded = *module;
    LeaveCriticalSection(&ModuleLock);
    return loaded;
}

HMODULE DumpWriter::GetDbghelp() {
    return LoadOnce(&DbghelpModule, L"dbghelp.dll");
}

HMODULE DumpWriter::GetRpcrt4() {
    return LoadOnce(&Rpcrt4Module, L"rpcrt4.dll");
}

MiniDumpWriteDumpFn DumpWriter::GetWriteDump() {
    EnterCriticalSection(&LookupLock);
    if (!WriteDumpEntry) {
        HMODULE module = LoadOnce(&DbghelpModule, L"dbghelp.dll");
        if (module)
            WriteDumpEntry = reinterpret_cast<MiniDumpWriteDumpFn>(
                reinterpret_cast<void*>(GetProcAddress(module, "MiniDumpWriteDump")));
    }
    MiniDumpWriteDumpFn entry = WriteDumpEntry;
    LeaveCriticalSection(&LookupLock);
    return entry;
}

UuidCreateFn DumpWriter::GetUuidCreate() {
    EnterCriticalSection(&ModuleLock);
    if (!UuidCreateEntry) {
        HMODULE module = LoadOnce(&Rpcrt4Module, L"rpcrt4.dll");
        if (module)
            UuidCreateEntry =
                reinterpret_cast<UuidCreateFn>(reinterpret_cast<void*>(GetProcAddress(module, "UuidCreate")));
    }
    UuidCreateFn entry = UuidCreateEntry;
    LeaveCriticalSection(&ModuleLock);
    return entry;
}

bool DumpWriter::MakeDumpPath(std::wstring* path) {
    UUID uuid;
    memset(&uuid, 0, sizeof uuid);
    UuidCreateFn uuidCreate = GetUuidCreate();
    if (!uuidCreate) return false;
    // A failed UuidCreate leaves zeros; CREATE_NEW then refuses a second
    // dump of that name instead of overwriting the first.
    uuidCreate(&uuid);
    *path = DumpDirectory + L"\\" + FilePrefix + GuidToText(uuid) + L".dmp";
    return true;
}

bool DumpWriter::WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                           EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion,
                           DWORD dumpType, bool clientPointers, std::wstring* dumpPath,
                           std::wstring* fullDumpPath, TwinProgress* progress) {
    if (progress) progress->Reset();
    MiniDumpWriteDumpFn writeDump = GetWriteDump();
    if (!writeDump) return false;
    std::wstring path;
    if (!MakeDumpPath(&path)) return false;
    const bool full = (dumpType & MiniDumpWithFullMemory) != 0;
    const std::wstring fullPath = full ? FullDumpPathOf(path) : std::wstring();

    DumpFile normal;
    if (!normal.Create(path)) return false;

    // Pointers of the target reach dbghelp only as our checked copies; when
    // they cannot be read, the dump goes without an exception stream.
    ExceptionCopy exceptionCopy;
    if (clientPointers && exceptionPointers)
        exceptionPointers = CopyException(process, exceptionPointers, &exceptionCopy) ? &exceptionCopy.Pointers : NULL;
    MINIDUMP_EXCEPTION_INFORMATION exceptionInfo;
    exceptionInfo.ThreadId = crashThreadId;
    exceptionInfo.ExceptionPointers = exceptionPointers;
    exceptionInfo.ClientPointers = FALSE;

    RequestInfoStream requestInfo = {0, 0, 0};
    if (!clientPointers) {
        requestInfo.Validity = RequestInfoStream::BothIdsValid;
        requestInfo.DumpThreadId = crashThreadId;
        requestInfo.RequestingThreadId = requestingThreadId;
    }
    MINIDUMP_USER_STREAM streams[2];
    streams[0].Type = RequestInfoStreamType;
    streams[0].BufferSize = sizeof requestInfo;
    streams[0].Buffer = &requestInfo;
    MINIDUMP_USER_STREAM_INFORMATION streamInfo;
    streamInfo.UserStreamCount = 1;
    streamInfo.UserStreamArray = streams;

    AssertionRecord assertionCopy;
    if (assertion) {
        const void* payload = assertion;
        if (clientPointers) {
            memset(&assertionCopy, 0, sizeof assertionCopy);
            SIZE_T read = 0;
            if (!ReadProcessMemory(process, assertion, &assertionCopy, sizeof assertionCopy, &read) ||
                read != sizeof assertionCopy)
                return false;
            payload = &assertionCopy;
        }
        streams[1].Type = AssertionStreamType;
        streams[1].BufferSize = sizeof(AssertionRecord);
        streams[1].Buffer = const_cast<void*>(payload);
        streamInfo.UserStreamCount = 2;
    }

    PMINIDUMP_EXCEPTION_INFORMATION exception = exceptionPointers ? &exceptionInfo : NULL;
    const bool first = FirstProcessId != 0 && processId == FirstProcessId;
    // From here until its twin has come back, the game's request is one turn.
    FirstRequest request(first);
    const SymCleanupFn symCleanup = GetSymCleanup();
    const bool normalWritten = WriteThroughDbghelp(writeDump, symCleanup, first, process, processId, normal.Handle,
                                                   dumpType & ~MiniDumpWithFullMemory, exception, &streamInfo);
    // The normal dump is the crash's report. It is kept, and closed so that
    // it can be read, before its twin is tried: the twin is the long part,
    // and whatever becomes of it costs the normal dump nothing.
    if (!normal.Keep(normalWritten)) return false;
    normal.Close();
    if (dumpPath) *dumpPath = path;
    if (!full) return true;

    if (progress) progress->Begin(path);
    DumpFile twin;
    bool twinWritten = false;
    if (twin.Create(fullPath))
        twinWritten = WriteThroughDbghelp(writeDump, symCleanup, first, process, processId, twin.Handle, dumpType,
                                          exception, &streamInfo);
    // A twin left out meanwhile is not kept, whatever its call gave.
    const bool twinKept = progress ? progress->Settle([&] { return twin.Keep(twinWritten); })
                                   : twin.Keep(twinWritten);
    if (twinKept && fullDumpPath) *fullDumpPath = fullPath;
    return true;
}

void DumpWriter::SetFirstProcess(DWORD processId) {
    FirstProcessId = processId;
}

SymCleanupFn DumpWriter::GetSymCleanup() {
    // The module is loaded by now: MiniDumpWriteDump was found in it.
    HMODULE module = GetDbghelp();
    return module ? reinterpret_cast<SymCleanupFn>(reinterpret_cast<void*>(GetProcAddress(module, "SymCleanup")))
                  : NULL;
}
