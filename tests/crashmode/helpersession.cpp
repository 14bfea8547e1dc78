/*
 * Runs the game and its helper for crash-mode tests and answers each dialog they show, so that
 * runs finish unattended. HelperSession starts the game with a report file and two named events.
 * It waits for the first event as the sign that the helper started, reads the helper's pid from
 * the report, and starts a thread that answers the helper's dialogs. Go() sets the second event;
 * FinishHelper or the destructor kills a helper that is still running, joins that thread and only
 * then hands out the windows seen. Free functions run the helper or another game directly, suspend
 * a process's threads, and check dump files.
 */
#include "helpersession.h"

#include <tlhelp32.h>
#include <stdio.h>

#include <algorithm>
#include <regex>

#include "gamesession.h"

using testsupport::SeenWindow;

namespace crashmode {

const char kDescription[] = "Crash-mode test session.";

namespace {

std::string UniqueName(const char* what) {
    static LONG counter = 0;
    char name[128];
    // The process id and a counter keep names distinct between test processes and between sessions
    // of one process.
    snprintf(name, sizeof name, "MorvatilModeTest-%s-%lu-%ld", what, GetCurrentProcessId(),
             InterlockedIncrement(&counter));
    return name;
}

// Assert dialogs get Ignore and then No; a dialog with an Edit box gets kDescription and Ok; any
// other dialog gets OK if it has one, else Cancel.
bool Answer(HWND window, const SeenWindow& seen) {
    if (seen.caption == "Assert!") return testsupport::PressButton(window, "Ignore");
    if (seen.caption == "Ignore Assert") return testsupport::PressButton(window, "No");
    if (testsupport::FindChild(window, "Edit")) return testsupport::AnswerEditBox(window, kDescription, "Ok");
    if (testsupport::FindButton(window, "OK")) return testsupport::PressButton(window, "OK");
    return testsupport::PressButton(window, "Cancel");
}

}  // namespace

bool AnswerUntil(HANDLE until, DWORD pid, DWORD timeoutMs, std::vector<SeenWindow>* seen) {
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction keeps elapsed right across a GetTickCount wraparound.
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) break;
        HWND window = testsupport::WaitForWindowOfClass(pid, "#32770", timeoutMs - elapsed, until);
        if (window == NULL) break;
        const SeenWindow described = testsupport::Describe(window);
        if (seen) seen->push_back(described);
        // Waiting for the answered dialog to close keeps the next wait from finding it again.
        if (Answer(window, described)) testsupport::WaitGone(window);
    }
    // True only when the process ended before the timeout.
    return WaitForSingleObject(until, 0) == WAIT_OBJECT_0;
}

DWORD RunHelper(const std::string& arguments, const std::string& cwd, std::vector<SeenWindow>* seen,
                DWORD timeoutMs) {
    PROCESS_INFORMATION pi;
    const std::string line = "\"" + testsupport::ExeDir() + "MorvatilHelper.exe\" " + arguments;
    // 0xFFFFFFFE marks a helper that never started, apart from the 0xFFFFFFFF that the code below
    // takes to mean still running.
    if (!testsupport::StartProcess(line, &pi, cwd.empty() ? NULL : cwd.c_str())) return 0xFFFFFFFEu;
    AnswerUntil(pi.hProcess, pi.dwProcessId, timeoutMs, seen);
    const DWORD code = testsupport::WaitExitCode(pi.hProcess, 0);
    if (code == 0xFFFFFFFFu) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

std::vector<std::string> RunOtherGame(const std::string& items, const std::string& cwd, DWORD timeoutMs) {
    const std::string report = testsupport::MakeTempDir("otherreport") + "report.txt";
    PROCESS_INFORMATION pi;
    const std::string line = "\"" + testsupport::ExeDir() + "Morvatil.exe\" --report=\"" + report + "\" " + items;
    if (!testsupport::StartProcess(line, &pi, cwd.c_str())) return std::vector<std::string>();
    const bool ended = WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // A game that had to be killed gives an empty list, as does one that never started.
    return ended ? crashtest::ReadLines(report) : std::vector<std::string>();
}

std::vector<std::string> Captions(const std::vector<SeenWindow>& seen) {
    std::vector<std::string> captions;
    for (const SeenWindow& w : seen) captions.push_back(w.caption);
    return captions;
}

bool OnlyCrashReportWindows(const std::vector<SeenWindow>& seen) {
    for (const SeenWindow& w : seen)
        if (w.caption != "Morvatil Crashed!" && w.caption != "MorvatilHelper") return false;
    return true;
}

HelperSession::HelperSession(const std::string& items, const std::string& cwd, const std::string& gameExe) {
    // With game_ zeroed, the destructor can tell by hProcess whether a game was started.
    ZeroMemory(&game_, sizeof game_);
    const std::string ready = UniqueName("ready");
    const std::string go = UniqueName("go");
    // Manual-reset events stay set however late the other side waits on them.
    HANDLE readyEvent = CreateEventA(NULL, TRUE, FALSE, ready.c_str());
    go_ = CreateEventA(NULL, TRUE, FALSE, go.c_str());
    reportPath_ = testsupport::MakeTempDir("gamereport") + "report.txt";
    const std::string exe = gameExe.empty() ? testsupport::ExeDir() + "Morvatil.exe" : gameExe;
    const std::string line = "\"" + exe + "\" --report=\"" + reportPath_ + "\" helper signal=" + ready +
                             " wait=" + go + " " + items;
    if (!readyEvent || !go_ || !testsupport::StartProcess(line, &game_, cwd.c_str())) {
        error_ = "cannot start the game: " + line;
        if (readyEvent) CloseHandle(readyEvent);
        ZeroMemory(&game_, sizeof game_);
        return;
    }
    HANDLE waits[2] = {readyEvent, game_.hProcess};
    // Only the ready event, at index 0, counts: a game that exits first, or a 30-second timeout,
    // leaves error_ set.
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, 30000);
    CloseHandle(readyEvent);
    if (waited != WAIT_OBJECT_0) {
        error_ = "the game did not get its helper started";
        return;
    }
    const std::string started = crashtest::LineStartingWith(Report(), "helper ");
    if (sscanf(started.c_str(), "helper pid=%lu", &helperPid_) != 1) {
        error_ = "game report: " + started;
        return;
    }
    // The helper waits for the game, which waits for Go(): it is still there.
    helper_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, helperPid_);
    if (!helper_) {
        error_ = "cannot open the helper";
        return;
    }
    // seen_ is written by this thread and read only after the thread is joined.
    answerer_ = std::thread([this] { AnswerUntil(helper_, helperPid_, 180000, &seen_); });
}

void HelperSession::StopAnswering() {
    if (!answerer_.joinable()) return;
    // Killing a helper that is still running lets AnswerUntil return, so the join does not wait
    // out the full 180 seconds.
    if (WaitForSingleObject(helper_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(helper_, 1);
        WaitForSingleObject(helper_, 10000);
    }
    answerer_.join();
}

HelperSession::~HelperSession() {
    // Setting go_ first releases a game still waiting for Go(); a game that is still running after
    // that is killed.
    if (go_) {
        SetEvent(go_);
        CloseHandle(go_);
    }
    if (game_.hProcess) {
        if (WaitForSingleObject(game_.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(game_.hProcess, 1);
            WaitForSingleObject(game_.hProcess, 10000);
        }
        CloseHandle(game_.hThread);
        CloseHandle(game_.hProcess);
    }
    // The helper is stopped after the game, through StopAnswering, which also joins the answerer.
    if (helper_) {
        StopAnswering();
        CloseHandle(helper_);
    }
}

void HelperSession::Go() {
    if (go_) SetEvent(go_);
}

DWORD HelperSession::WaitGame(DWORD timeoutMs) {
    return game_.hProcess ? testsupport::WaitExitCode(game_.hProcess, timeoutMs) : 0xFFFFFFFFu;
}

DWORD HelperSession::FinishHelper(std::vector<SeenWindow>* seen, DWORD timeoutMs) {
    if (!helper_) return 0xFFFFFFFFu;
    const DWORD code = testsupport::WaitExitCode(helper_, timeoutMs);
    StopAnswering();
    if (seen) *seen = seen_;
    return code;
}

std::vector<std::string> HelperSession::Report() const {
    return crashtest::ReadLines(reportPath_);
}

// Suspends each thread of pid found in one snapshot and keeps the handles; threads that cannot be
// opened or suspended are skipped, and threads started later are not held.
ProcessHeld::ProcessHeld(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        if (SuspendThread(thread) == static_cast<DWORD>(-1))
            CloseHandle(thread);
        else
            threads_.push_back(thread);
    }
    CloseHandle(snapshot);
}

// Each held thread is resumed once, undoing its one suspend.
ProcessHeld::~ProcessHeld() {
    for (HANDLE thread : threads_) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
}

std::string SessionDir(const char* prefix) {
    const std::string dir = testsupport::MakeTempDir(prefix);
    // The session directory gets its own logs folder for dumps.
    CreateDirectoryA((dir + "logs").c_str(), NULL);
    return dir;
}

std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Puts \r before each \n, so "a\nb" becomes "a\r\nb"; the reserve leaves room for one \r per 16
// characters.
std::string InTextMode(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string> DumpFiles(const std::string& dir) {
    std::vector<std::string> dumps;
    for (const std::string& name : crashtest::ListFiles(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) dumps.push_back(name);
    return dumps;
}

bool IsDumpName(const std::string& name, const std::string& prefix) {
    // The name must be the prefix, then a lower-case GUID in 8-4-4-4-12 hex digits, then .dmp.
    static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.dmp");
    return name.compare(0, prefix.size(), prefix) == 0 && std::regex_match(name.substr(prefix.size()), guid);
}

}  // namespace crashmode
