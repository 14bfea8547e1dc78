// -crashserver: one crash server for the game on the helper pipe, the log pipe
// served on the main thread for the game's whole life, and the crash report
// once the game has ended after a dump.
#include "crashservermode.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "crashglobals.h"
#include "crashreport.h"
#include "crashserver/crashserver.h"
#include "logpipe.h"
#include "modes.h"
#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/fileutils.h"

using tarnkellib::IsDiskDirectory;
using tarnkellib::IsDiskFile;

// The helper works on 8-bit paths; the checks name these calls as written here.
#undef GetFileVersionInfo
#define GetFileVersionInfo GetFileVersionInfoA
#undef SHGetFolderPath
#define SHGetFolderPath SHGetFolderPathA
#undef PathAppend
#define PathAppend PathAppendA

namespace {

CrashServer* crash_server = NULL;
wchar_t HelperPipeName[256];
wchar_t LogPipeName[256];

// The crash globals are written by DumpCallback on the thread that serves
// the game's requests, or on the main thread for a dump handed on without
// its unfinished twin, and read by the crash report on the main thread. A
// game that waits for its dump before it ends orders the two; this lock
// keeps a game that dies without waiting from having its callback write
// them while they are read.
//
// The server's threads run on while the helper exits and may still call
// DumpCallback then. Once the session is over it reads only this lock and
// the plain values below, which static destruction leaves as they are; the
// strings it would write are the report's and are left alone.
SRWLOCK CrashGlobalsLock = SRWLOCK_INIT;
bool SessionOver = false;
// The game the helper was started for. Any local process may register on
// its helper pipe and have dumps of itself written, but only the game's own
// dumps make the crash report, and only its texts choose what is uploaded.
DWORD GameProcessId = 0;
// The line that the game's log ends with when its last dump's full-memory
// twin was left out, saying why; NULL when nothing was left out. Under
// CrashGlobalsLock.
const char* TwinNote = NULL;

// Logged text that sits unflushed this long without a new message is
// flushed, so that the log on disk is never far behind a quiet game.
const DWORD kFlushDelayMs = 250;

// A dump of the game still being written when the game ended (one that a
// watchdog ended in the middle of it) is given this long to finish and be
// reported. A normal dump that is whole by then is reported without its
// full-memory twin when the twin has not come back; whatever has not
// finished is removed as the helper ends.
const DWORD kGameDumpLimitMs = 10000;
// After the unfinished twins were left out, a twin that came back just then
// has only its dump's hand-over left.
const DWORD kHandOverLimitMs = 1000;

const char kTwinNotWholeNote[] =
    "[MorvatilHelper: the full-memory dump of this crash could not be written whole and was left out; the normal "
    "dump was kept]\n";
const char kTwinUnfinishedNote[] =
    "[MorvatilHelper: the full-memory dump of this crash was still being written when the helper stopped waiting "
    "for it and was left out; the normal dump was kept]\n";

struct FileVersion {
    WORD Major = 0, Minor = 1, Build = 2805, Revision = 0;
};

// 8-bit paths are ANSI code-page text, as the system gives them (the
// application-data folder) and as the 8-bit file calls take them.
std::wstring AnsiToWide(const char* text) {
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
    if (units <= 1) return std::wstring();
    std::wstring wide(units, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], units);
    wide.resize(units - 1);
    return wide;
}

FileVersion ReadFileVersion(const char* ProcessFilename) {
    FileVersion version;
    DWORD ignored = 0;
    const DWORD versize = GetFileVersionInfoSizeA(ProcessFilename, &ignored);
    // On the heap: the block's size comes from the game's file.
    std::vector<char> block(versize + 1);
    void* verdata = block.data();
    if (!verified(GetFileVersionInfo(ProcessFilename,0,versize,verdata))) return version;
    VS_FIXEDFILEINFO* info = NULL;
    UINT size = 0;
    if (!VerQueryValueA(verdata, "\\", reinterpret_cast<void**>(&info), &size) || info == NULL ||
        size < sizeof(VS_FIXEDFILEINFO))
        return version;
    version.Major = HIWORD(info->dwFileVersionMS);
    version.Minor = LOWORD(info->dwFileVersionMS);
    version.Build = HIWORD(info->dwFileVersionLS);
    version.Revision = LOWORD(info->dwFileVersionLS);
    return version;
}

// "logs" in the current directory when there is one, else Morvatil/logs in
// the local application-data folder. Never created here.
void ChooseLogsDir(char (&LogsDir)[MAX_PATH]) {
    LogsDir[0] = 0;
    if (IsDiskDirectory("logs")) {
        strcpy(LogsDir, "logs");
    } else {
        if (!verified(SHGetFolderPath(0,CSIDL_LOCAL_APPDATA,0,0,LogsDir) == S_OK)) LogsDir[0] = 0;
        ASSERT(IsDiskDirectory(LogsDir));
        verify(PathAppend(LogsDir,"Morvatil/logs"));
    }
    ASSERT(IsDiskDirectory(LogsDir));
}

// Waits for the game's end while serving the log pipe. Without a process to
// wait on, or when the wait fails, the game's end cannot be seen: the
// session ends now rather than spin or wait forever.
void ServeUntilGameEnds(HANDLE Process, LogPipeServer* pipe) {
    if (!Process) return;
    HANDLE waits[2] = {Process, pipe->Event()};
    const DWORD count = waits[1] ? 2 : 1;
    for (;;) {
        const DWORD timeout = pipe->HasUnflushedText() ? kFlushDelayMs : INFINITE;
        const DWORD result = WaitForMultipleObjectsEx(count, waits, FALSE, timeout, TRUE);
        if (result == WAIT_OBJECT_0) return;
        if (result == WAIT_OBJECT_0 + 1)
            pipe->Serve();
        else if (result == WAIT_TIMEOUT)
            pipe->FlushLogFile();
        else if (result != WAIT_IO_COMPLETION)
            return;
    }
}

// A session starts with nothing recorded; a mode run again in one process
// (as tests do) does not inherit the last session's crash.
void BeginSession(DWORD pid) {
    AcquireSRWLockExclusive(&CrashGlobalsLock);
    GameProcessId = pid;
    SessionOver = false;
    TwinNote = NULL;
    Crashed = false;
    DumpFilePath.clear();
    DumpUploadUrl.clear();
    DumpLogPath.clear();
    ReleaseSRWLockExclusive(&CrashGlobalsLock);
}

void EndSession() {
    AcquireSRWLockExclusive(&CrashGlobalsLock);
    SessionOver = true;
    ReleaseSRWLockExclusive(&CrashGlobalsLock);
}

}  // namespace

void __cdecl DumpCallback(void* context, const CrashClient* client, const std::wstring* dumpPath) {
    if (!client) return;
    AcquireSRWLockExclusive(&CrashGlobalsLock);
    if (!SessionOver && client->GetProcessId() == GameProcessId) {
        Crashed = true;
        if (dumpPath) DumpFilePath = *dumpPath;
        const CrashClient::Twin twin = dumpPath ? client->TwinState() : CrashClient::Twin::KeptOrNone;
        TwinNote = twin == CrashClient::Twin::Unfinished ? kTwinUnfinishedNote
                   : twin == CrashClient::Twin::NotWhole ? kTwinNotWholeNote
                                                         : NULL;
        const char* url = client->GetUploadUrl();
        if (url) DumpUploadUrl = url;
        const char* log = client->GetLogPath();
        if (log) DumpLogPath = log;
    }
    ReleaseSRWLockExclusive(&CrashGlobalsLock);
}

int CrashServerMode(const char* pidText, const char* ProcessFilename) {
    const DWORD pid = static_cast<DWORD>(atoi(pidText));
    BeginSession(pid);
    _snwprintf(HelperPipeName, 256, L"\\\\.\\pipe\\MorvatilHelperPipe-%u", static_cast<unsigned>(pid));
    HelperPipeName[255] = 0;

    HANDLE Process = NULL;
    if (pid != 0) {
        Process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        ASSERT(Process);
    }

    ASSERT(IsDiskFile(ProcessFilename));
    const FileVersion version = ReadFileVersion(ProcessFilename);

    char LogsDir[MAX_PATH];
    ChooseLogsDir(LogsDir);
    const std::wstring dumpDirectory = AnsiToWide(LogsDir);
    wchar_t prefix[256];
    _snwprintf(prefix, 256, L"Morvatil-%u.%u.%u.%u-", version.Major, version.Minor, version.Build, version.Revision);
    prefix[255] = 0;

    crash_server = new CrashServer(std::wstring(HelperPipeName), NULL, NULL, NULL, DumpCallback, NULL, NULL, NULL,
                                   true, &dumpDirectory, prefix);
    ASSERT(crash_server);
    crash_server->SetGameProcess(pid);
    if (!crash_server->Start()) {
        // A busy pipe means that another helper serves this game already.
        if (!crash_server->PipeBusy)
            MessageBoxA(NULL, "Unable to start MorvatilHelper", "MorvatilHelper", MB_SYSTEMMODAL);
        delete crash_server;
        crash_server = NULL;
        if (Process) CloseHandle(Process);
        return 0;
    }

    _snwprintf(LogPipeName, 256, L"\\\\.\\pipe\\MorvatilLogPipe-%u", static_cast<unsigned>(pid));
    LogPipeName[255] = 0;
    LogPipeServer pipe;
    pipe.Open(LogPipeName, pid);

    ServeUntilGameEnds(Process, &pipe);
    if (Process) CloseHandle(Process);

    if (!crash_server->WaitForGameDumps(kGameDumpLimitMs)) {
        crash_server->LeaveOutUnfinishedTwins();
        crash_server->WaitForGameDumps(kHandOverLimitMs);
    }
    pipe.Drain();
    EndSession();
    if (Crashed && TwinNote) {
        // In the game's log, which the crash report packs with the dump,
        // and for a debugger attached to the helper.
        OutputDebugStringA(TwinNote);
        pipe.AppendNote(TwinNote);
    }
    pipe.CloseLogFile();

    if (Crashed) ReportCrash();
    pipe.Close();
    // The crash server serves on until the process ends.
    return 0;
}
