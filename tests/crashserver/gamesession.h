// A game stand-in process (Morvatil.exe) and a CrashServer serving its helper
// pipe inside the test process, with callbacks that record what they saw;
// and a reader of the minidump files that the server writes.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crashserver/crashserver.h"

namespace crashtest {

struct DumpCall {
    DWORD pid = 0;
    bool hasPath = false;
    std::wstring path;
    bool hasUrl = false;
    std::string url;
    bool hasLog = false;
    std::string log;
    const void* entriesArray = nullptr;
    std::vector<std::pair<std::wstring, std::wstring>> entries;
};

struct ExitCall {
    DWORD pid = 0;
    size_t clientsAtCall = 0;
};

// The server's callbacks: each call is recorded and wakes the waiters.
class Recorder {
public:
    Recorder();
    ~Recorder();

    static void __cdecl OnConnect(void* context, const CrashClient* client);
    static void __cdecl OnDump(void* context, const CrashClient* client, const std::wstring* dumpPath);
    static void __cdecl OnExit(void* context, const CrashClient* client);

    CrashServer* server = nullptr;  // read in the exit callback

    std::vector<DWORD> Connects();
    std::vector<DumpCall> Dumps();
    std::vector<ExitCall> Exits();
    // True once at least `n` exit calls were seen, within the bound.
    bool WaitForExits(size_t n, DWORD timeoutMs);

private:
    CRITICAL_SECTION lock_;
    HANDLE changed_;
    std::vector<DWORD> connects_;
    std::vector<DumpCall> dumps_;
    std::vector<ExitCall> exits_;
};

// Morvatil.exe with a script of items; its report goes to a file of its own.
class Game {
public:
    // Started suspended, so that its server can be made for its pid first.
    explicit Game(const std::string& items);
    ~Game();
    bool started() const { return pi_.hProcess != NULL; }
    DWORD pid() const { return pi_.dwProcessId; }
    HANDLE process() const { return pi_.hProcess; }
    void Resume();
    // The exit code, 0xFFFFFFFF when it did not end within the bound.
    DWORD WaitExit(DWORD timeoutMs = 60000);
    std::vector<std::string> Report() const;

private:
    PROCESS_INFORMATION pi_;
    std::string reportPath_;
};

struct ServerOptions {
    bool generateDumps = true;
    bool connectCallback = true;
    bool dumpCallback = true;
    bool exitCallback = true;
    bool dumpDirectory = true;
    // Appended to the dump directory given to the server (e.g. "\\", "\\missing").
    std::wstring directorySuffix;
    // The server is told that the session's game is the one it is for, as
    // the helper tells it.
    bool forTheGame = false;
};

const wchar_t* const kPrefix = L"Morvatil-1.2.3.4-";

std::wstring HelperPipeName(DWORD pid);
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// A game and a server on its pipe.
class Session {
public:
    explicit Session(const std::string& items, const ServerOptions& options = ServerOptions());
    ~Session();

    // Resumes the game, waits for it to end and returns its report.
    std::vector<std::string> Run(DWORD timeoutMs = 60000);

    Game game;
    Recorder recorder;
    std::unique_ptr<CrashServer> server;
    bool serving = false;
    std::string dumpDir;  // with a trailing '\'
};

// The lines of a text file (a game's report), without their line ends.
std::vector<std::string> ReadLines(const std::string& path);

// The files of a directory, sorted.
std::vector<std::string> ListFiles(const std::string& dir);
// Waits until cond() holds, checking every few milliseconds, within the bound.
bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs);

// A minidump read from disk: its header and stream directory.
class MiniDump {
public:
    struct Stream {
        uint32_t type;
        uint32_t size;
        uint32_t rva;
    };
    // False unless the file is a minidump whose directory lies within it.
    bool Load(const std::wstring& path);
    const Stream* Find(uint32_t type) const;
    std::string Data(const Stream& stream) const;
    const std::string& bytes() const { return bytes_; }
    const std::vector<Stream>& streams() const { return streams_; }

private:
    std::string bytes_;
    std::vector<Stream> streams_;
};

// The report line that starts with `prefix`, or "" when none does.
std::string LineStartingWith(const std::vector<std::string>& lines, const std::string& prefix, size_t nth = 0);

}  // namespace crashtest
