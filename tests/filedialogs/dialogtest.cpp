/*
 * Helpers for the file-dialog tests run a dialog call on a separate thread while a Responder
 * answers its windows, find the dialog's controls by ID and window class, and type a name and
 * press a button only once the file list shows the details view. P4StandIn changes this process's
 * PATH and two P4STUB_ variables for its lifetime and parses the log the p4stub program writes.
 * DialogTest starts capturing assertion reports in SetUp and fails the test in TearDown if any are
 * left untaken.
 */
#include "dialogtest.h"

#include <commctrl.h>

#include <algorithm>


#include "assertreports.h"

using namespace testsupport;

namespace dialogtest {

namespace {

// Control IDs of the explorer-style dialog: the "Look in" box, the file-name
// box (a ComboBoxEx holding a ComboBox holding the Edit).
const int LookInBox = 1137;
const int FileNameBox = 1148;

}  // namespace

void RunAnswered(const std::function<void()>& call, Responder& r, DWORD ms) {
    // The responder is started before the call, so it is already watching when the call's first
    // window can appear.
    r.Start();
    // The call's timeout and the responder's result are checked separately, so a hung call and a
    // failed step each report their own message.
    bool ended = RunOnThread(call, ms);
    EXPECT_TRUE(ended) << "the call was still running";
    EXPECT_TRUE(r.Wait()) << r.Error();
}

HWND NameEdit(HWND dialog) {
    HWND box = GetDlgItem(dialog, FileNameBox);
    // Each lookup stops at the first missing level: a NULL from GetDlgItem or FindChild makes the
    // result NULL instead of searching under a NULL parent.
    HWND combo = box ? FindChild(box, "ComboBox") : NULL;
    return combo ? FindChild(combo, "Edit") : NULL;
}

std::string FolderShown(HWND dialog) { return WindowText(GetDlgItem(dialog, LookInBox)); }

HWND FileList(HWND dialog) {
    HWND view = FindWindowExA(dialog, NULL, "SHELLDLL_DefView", NULL);
    return view ? FindWindowExA(view, NULL, "SysListView32", NULL) : NULL;
}

bool WaitReady(HWND dialog) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND list = FileList(dialog);
        // The dialog counts as ready only when the view-type bits equal LVS_REPORT, so a list
        // still in another view keeps the loop going. It polls every 20 ms for up to 5000 ms, and
        // the unsigned DWORD subtraction stays correct across a tick-count wrap.
        if (list != NULL && (GetWindowLongA(list, GWL_STYLE) & LVS_TYPEMASK) == LVS_REPORT) return true;
        if (GetTickCount() - start >= 5000) return false;
        Sleep(20);
    }
}

bool Choose(HWND dialog, const std::string& name, const char* button) {
    HWND edit = NameEdit(dialog);
    DWORD_PTR ignored = 0;
    // The name is set only after WaitReady. SMTO_ABORTIFHUNG with 2000 ms stops a hung dialog
    // thread from blocking the responder. Any failure returns false without pressing a button.
    if (edit == NULL || !WaitReady(dialog) ||
        !SendMessageTimeoutA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()), SMTO_ABORTIFHUNG, 2000,
                             &ignored))
        return false;
    return PressButton(dialog, button) && WaitGone(dialog);
}

bool Answer(const SeenWindow& box, const char* button) { return PressButton(box.hwnd, button) && WaitGone(box.hwnd); }

P4StandIn::P4StandIn(const std::string& dir, bool clearMode) : log_(dir + "p4calls.log") {
    char path[32767];
    DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    // On success n is the length without the NUL. If the buffer is too small, n is the needed
    // size, which is never below sizeof path; if PATH is missing, n is 0. In both of those cases
    // oldPath_ is left empty.
    oldPath_.assign(path, n < sizeof path ? n : 0);
    // Putting the p4stub directory first makes its p4 the one found. The destructor restores
    // oldPath_ and deletes both P4STUB_ variables, so the object must outlive every dialog call
    // that starts p4.
    SetEnvironmentVariableA("PATH", (ExeDir() + "p4stub;" + oldPath_).c_str());
    SetEnvironmentVariableA("P4STUB_LOG", log_.c_str());
    SetEnvironmentVariableA("P4STUB_MODE", clearMode ? "clear" : "none");
}

P4StandIn::~P4StandIn() {
    SetEnvironmentVariableA("PATH", oldPath_.c_str());
    SetEnvironmentVariableA("P4STUB_LOG", NULL);
    SetEnvironmentVariableA("P4STUB_MODE", NULL);
}

std::vector<P4StandIn::Call> P4StandIn::Calls() const {
    std::vector<Call> calls;
    std::string text;
    if (!ReadFileBytes(log_, &text)) return calls;
    Call call;
    size_t at = 0;
    // Log lines are "cmd " plus the command line, "arg " plus one argument, or "end", which closes
    // a call; other lines are skipped. Example: "cmd p4 edit x", "arg p4", "arg edit", "arg x",
    // "end" gives one Call with argv {p4, edit, x}. A call with no "end" is dropped, and a missing
    // log gives no calls.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // When the last line has no newline, end + 1 moves past the text and ends the loop.
        at = end + 1;
        if (line.compare(0, 4, "cmd ") == 0) {
            call.commandLine = line.substr(4);
        } else if (line.compare(0, 4, "arg ") == 0) {
            call.argv.push_back(line.substr(4));
        } else if (line == "end") {
            calls.push_back(call);
            call = Call();
        }
    }
    return calls;
}

bool MakeFile(const std::string& path, bool readOnly) {
    // The attribute is set to READONLY or NORMAL, not added to the existing ones. The result is
    // false if either the write or the attribute change fails.
    return WriteFileBytes(path, "contents") &&
           SetFileAttributesA(path.c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

bool IsReadOnly(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    // dir must end with a separator, because "*" is appended to it directly. A missing folder
    // gives an empty vector.
    HANDLE find = FindFirstFileA((dir + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    // std::sort compares bytes, so upper-case names come before lower-case ones.
    std::sort(names.begin(), names.end());
    return names;
}

void DialogTest::SetUp() {
    // Capture starts first, so reports raised while the folder is made are caught too. An empty
    // dir_ stops the test before its body runs.
    CaptureReports();
    dir_ = MakeTempDir("filedialogs");
    ASSERT_FALSE(dir_.empty());
}

void DialogTest::TearDown() {
    // Reports a test has already taken with TakeReports do not count here; any left over fail the
    // test and are printed.
    EXPECT_EQ(std::vector<std::string>(), TakeReports()) << "unexpected reports";
}

}  // namespace dialogtest
