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

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x": 36 lower-case characters.
std::wstring GuidToText(const GUID& guid);
// The same fields as 32 upper-case digits without hyphens.
std::wstring GuidToHexDigits(const GUID& guid);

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
    // MiniDumpWithFullMemory also writes the "-full.dmp" twin. A dump is
    // written only when each of its files is a whole minidump. The paths are
    // stored only on success; the files of a dump that failed are removed.
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath, std::wstring* fullDumpPath);
    bool WriteDump(HANDLE process, DWORD processId, DWORD crashThreadId, DWORD requestingThreadId,
                   EXCEPTION_POINTERS* exceptionPointers, const AssertionRecord* assertion, DWORD dumpType,
                   bool clientPointers, std::wstring* dumpPath) {
        return WriteDump(process, processId, crashThreadId, requestingThreadId, exceptionPointers, assertion,
                         dumpType, clientPointers, dumpPath, NULL);
    }

    // Directory + "\" + prefix + GUID text + ".dmp".
    bool MakeDumpPath(std::wstring* path);

    MiniDumpWriteDumpFn GetWriteDump();
    UuidCreateFn GetUuidCreate();
    HMODULE GetDbghelp();
    HMODULE GetRpcrt4();

private:
    // The one loading step of both modules, under ModuleLock.
    HMODULE LoadOnce(HMODULE* module, const wchar_t* name);

    HMODULE DbghelpModule;
    MiniDumpWriteDumpFn WriteDumpEntry;
    HMODULE Rpcrt4Module;
    UuidCreateFn UuidCreateEntry;
    std::wstring DumpDirectory;
    std::wstring FilePrefix;
    CRITICAL_SECTION ModuleLock;
    CRITICAL_SECTION LookupLock;
};
