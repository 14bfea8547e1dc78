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

// The path of a dump's full-memory twin: its ".dmp" replaced by "-full.dmp".
std::wstring FullDumpPathOf(const std::wstring& dumpPath);

// True when the file, open for reading, starts with the minidump signature
// and holds everything its stream directory names: every stream, and the
// memory that its memory lists point to. The bytes are not trusted: every
// read is bounded and checked, and nothing is read past the file's end.
bool IsWholeMinidump(HANDLE file);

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
    // kept only when it is a whole minidump, and each is judged alone: a
    // whole dump is written, and its path stored, also when its twin is not;
    // the twin's path is stored only when it is kept. A file that is not
    // kept is removed, also when the process ends while it is written.
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath, std::wstring* fullDumpPath);
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath) {
        return WriteDump(process, processId, crashThreadId, requestingThreadId, exceptionPointers, assertion,
                         dumpType, clientPointers, dumpPath, NULL);
    }

    // Dumps of this process (the game the writer is for; 0 for none) go
    // first through dbghelp, which takes one dump at a time: ahead of every
    // dump of another process that waits, and beside one that has held it
    // for longer than a second, which under Wine may never come back.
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
