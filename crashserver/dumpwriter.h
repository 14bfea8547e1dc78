// Writes minidumps of a process into one directory, each under a fresh GUID,
// with our two user streams. dbghelp.dll and rpcrt4.dll are loaded on first
// use, so a helper that never writes a dump never loads them.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <string>

struct AssertionRecord;

typedef BOOL(WINAPI* MiniDumpWriteDumpFn)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                                          PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                          PMINIDUMP_CALLBACK_INFORMATION callbackParam);
typedef RPC_STATUS(RPC_ENTRY* UuidCreateFn)(UUID* uuid);
typedef BOOL(WINAPI* SymCleanupFn)(HANDLE process);

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x": 36 lower-case characters.
std::wstring GuidToText(const GUID& guid);
// The same fields as 32 upper-case digits without hyphens.
std::wstring GuidToHexDigits(const GUID& guid);

// True when the file, open for reading, starts with the minidump signature
// and holds everything its stream directory names: every stream, and the
// memory that its memory lists point to. The bytes are not trusted: every
// read is bounded and checked, and nothing is read past the file's end.
bool IsWholeMinidump(HANDLE file);

// How far one dump with a full-memory twin has got, for other threads to
// see while it is written. The normal dump is kept first; its twin, the long
// part, can then be left out from another thread while it is still being
// written, and is removed whatever its call gives. One dump at a time.
class TwinProgress {
public:
    TwinProgress();
    TwinProgress(const TwinProgress&) = delete;
    TwinProgress& operator=(const TwinProgress&) = delete;

    // Leaves the twin out when the normal dump is kept and the twin is still
    // being written; true then, with the normal dump's path. False when
    // there is no such twin: none was asked for, the normal dump is not kept
    // yet, or the twin has come back (it is then kept or removed by its
    // dump) or was left out already.
    bool LeaveOutTwin(std::wstring* normalPath);

private:
    friend class DumpWriter;
    enum Stage { NoTwin, TwinWriting, TwinLeftOut, TwinSettled };

    // A dump starts; none of its twin yet.
    void Reset();
    // The normal dump at `normalPath` is kept, and its twin is written now.
    void Begin(const std::wstring& normalPath);
    // The twin's call has come back: runs `keep` unless the twin was left
    // out, all under the lock, so that a twin is either kept or left out.
    template <typename Keep>
    bool Settle(Keep keep);

    SRWLOCK Lock;
    Stage Now;
    std::wstring NormalPath;
};

class DumpWriter {
public:
    DumpWriter(const std::wstring& dumpDirectory, const wchar_t* filePrefix);
    ~DumpWriter();
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    // Writes a dump of `process`. With `clientPointers`, `exceptionPointers`
    // and `assertion` are addresses in the target process, else in ours; the
    // target's exception pointers are read and checked here first, and when
    // they cannot be read the dump has no exception stream. A dump type with
    // MiniDumpWithFullMemory also writes the "-full.dmp" twin. Each file is
    // kept only when it is a whole minidump. The normal dump is the crash's
    // report: it is kept (and closed) as soon as it is found whole, and its
    // twin is tried only then; a whole normal dump is written, and its path
    // stored, also when its twin is not. The twin's path is stored only when
    // the twin is kept. A file that is not kept is removed, also when the
    // process ends while it is written. With `progress`, another thread can
    // leave the twin out while it is written (see TwinProgress).
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath, std::wstring* fullDumpPath,
                   TwinProgress* progress = NULL);
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath) {
        return WriteDump(process, processId, crashThreadId, requestingThreadId, exceptionPointers, assertion,
                         dumpType, clientPointers, dumpPath, NULL);
    }

    // dbghelp takes one call at a time. Dumps of this process (the game the
    // writer is for; 0 for none) go through it first, ahead of every dump of
    // another process that waits, and a request's normal dump and its twin
    // are one turn: no dump of another process goes between them. They wait
    // for a call already running as long as its target lives. Only beside a
    // call that has held dbghelp for more than a second since its target
    // ended (under Wine such a call may never come back) does the game's
    // dump go at once.
    void SetFirstProcess(DWORD processId);

    // Directory + "\" + prefix + GUID text + ".dmp".
    bool MakeDumpPath(std::wstring* path);

    MiniDumpWriteDumpFn GetWriteDump();
    UuidCreateFn GetUuidCreate();
    HMODULE GetDbghelp();
    HMODULE GetRpcrt4();

private:
    // The one loading step of both modules, under ModuleLock.
    HMODULE LoadOnce(HMODULE* module, const wchar_t* name);
    SymCleanupFn GetSymCleanup();

    HMODULE DbghelpModule;
    MiniDumpWriteDumpFn WriteDumpEntry;
    HMODULE Rpcrt4Module;
    UuidCreateFn UuidCreateEntry;
    std::wstring DumpDirectory;
    std::wstring FilePrefix;
    CRITICAL_SECTION ModuleLock;
    CRITICAL_SECTION LookupLock;
    volatile DWORD FirstProcessId;
};
