// A game session as a player has it: Morvatil.exe starts MorvatilHelper.exe,
// and the test watches both, answering whatever the helper shows.
#pragma once

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "responder.h"

namespace crashmode {

// The description AnswerUntil gives in the crash report's edit box.
extern const char kDescription[];

// Answers every box that process `pid` shows until `until` (its process
// handle, or an event) is signalled, within the bound: "Assert!" with Ignore
// and its question with No; an edit box with a description and Ok; any other
// box with OK. Each window is recorded in `seen` before it is answered.
// False when `until` was not signalled in time.
bool AnswerUntil(HANDLE until, DWORD pid, DWORD timeoutMs, std::vector<testsupport::SeenWindow>* seen);

// Runs MorvatilHelper.exe with these arguments in `cwd`, answering its boxes.
DWORD RunHelper(const std::string& arguments, const std::string& cwd, std::vector<testsupport::SeenWindow>* seen,
                DWORD timeoutMs = 60000);

// Runs Morvatil.exe of the build with `items` in `cwd` to its end, within the
// bound, as a process of its own beside a session's game (with --pipe=<the
// game's pid>, as one that is not the game). Its report lines; none when it
// did not start or did not end in time (it is then ended).
std::vector<std::string> RunOtherGame(const std::string& items, const std::string& cwd, DWORD timeoutMs = 60000);

// The captions of windows, for messages and comparisons.
std::vector<std::string> Captions(const std::vector<testsupport::SeenWindow>& seen);
// The crash report's boxes are the only ones a session should show.
bool OnlyCrashReportWindows(const std::vector<testsupport::SeenWindow>& seen);

// The game (by default Morvatil.exe of the build) with `items`, run in `cwd`
// after it has started its helper. The game holds before its items until
// Go(), so that the test can watch the helper from its first moment: from
// then on the helper's boxes are answered as they come.
class HelperSession {
public:
    HelperSession(const std::string& items, const std::string& cwd, const std::string& gameExe = std::string());
    ~HelperSession();
    HelperSession(const HelperSession&) = delete;
    HelperSession& operator=(const HelperSession&) = delete;

    // True when the game runs and its helper was found; else see error().
    bool started() const { return helper_ != NULL; }
    const std::string& error() const { return error_; }
    DWORD gamePid() const { return game_.dwProcessId; }
    DWORD helperPid() const { return helperPid_; }
    HANDLE helper() const { return helper_; }

    // Lets the game go on with its items.
    void Go();
    DWORD WaitGame(DWORD timeoutMs = 60000);
    // Waits for the helper's end; its exit code, and the boxes it showed.
    DWORD FinishHelper(std::vector<testsupport::SeenWindow>* seen, DWORD timeoutMs = 60000);
    std::vector<std::string> Report() const;

private:
    void StopAnswering();

    PROCESS_INFORMATION game_;
    HANDLE helper_ = NULL;
    std::thread answerer_;
    std::vector<testsupport::SeenWindow> seen_;
    DWORD helperPid_ = 0;
    HANDLE go_ = NULL;
    std::string reportPath_;
    std::string error_;
};

// Holds every thread of a process still for as long as it lives.
class ProcessHeld {
public:
    explicit ProcessHeld(DWORD pid);
    ~ProcessHeld();
    ProcessHeld(const ProcessHeld&) = delete;
    ProcessHeld& operator=(const ProcessHeld&) = delete;
    size_t threads() const { return threads_.size(); }

private:
    std::vector<HANDLE> threads_;
};

// A fresh directory to run a session in, holding "logs" for the dumps;
// with a trailing '\'.
std::string SessionDir(const char* prefix);
std::string Quoted(const std::string& path);

// Each LF of `text` as CR LF, as a file opened in text mode receives it.
std::string InTextMode(const std::string& text);
// The names of the minidumps in `dir` (with a trailing '\'), sorted.
std::vector<std::string> DumpFiles(const std::string& dir);
// True when `name` is `prefix`, a GUID in lower-case hex and ".dmp".
bool IsDumpName(const std::string& name, const std::string& prefix);

}  // namespace crashmode
