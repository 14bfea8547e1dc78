/*
 * Drives the crash report under test and reads back what the local upload receiver stored. Boxes
 * queues one responder step per expected dialog, and each step records a SeenBox as it answers.
 * RunReport starts the responder, runs ReportCrash on a thread of its own, and then waits for the
 * responder so that every queued step had its chance. CrashReportTest prepares the archive
 * library, captures assertion reports and resets the crash globals before each test; the tests
 * then call Crash to fill those globals before RunReport. OwnUrlPath, StoreDir and StoredBodies
 * map a test's URL path to the receiver's directory of .body files, and UploadSample lays out a
 * case's files and writes the received archive beside its expectation list.
 */
#include "reportrun.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "archivetest.h"
#include "assertreports.h"
#include "crashglobals.h"
#include "crashreport.h"

using namespace testsupport;

namespace crashreporttest {

// The apology, the description box and the question all carry this caption, so Step tells them
// apart by whether an edit control is present.
const char kCrashCaption[] = "Morvatil Crashed!";
const char kHelperCaption[] = "MorvatilHelper";
const char kApology[] =
    "Morvatil crashed!\n\nI'm really sorry about this!  A crash dump file will be automatically uploaded, so "
    "hopefully I can fix the problem, but first, I need your help...";
// Kept with bare LF line ends; ShownTemplate turns each into CR LF so the text can be compared
// with what the edit control holds.
const char kDescriptionTemplate[] =
    "Morvatil crashed!\n\nPlease describe what you were doing before the crash so I can\nreproduce the problem.  "
    "Were you playing the game, were you in\npractice mode, were you chatting in the lobby, or starting a game\n"
    "and choosing the level?  Basically, any information you can give\nme to help me figure out this bug would "
    "be helpful.  If you can\nreproduce the bug, put the recipe here, that would be awesome!\n\nIf you have "
    "screenshots or any additional materials you want to\nsubmit, please create a thread on the Bugs forum.\n\n"
    "You can delete this text.\n";
const char kNoDescription[] =
    "You don't appear to have entered a crash description, please do so I can debug this problem!";

namespace {

// Both not-uploaded messages put the dump's full path between this text and kCopyHint, so they
// differ only in their first sentence.
const char kPleasePost[] =
    "\n\nPlease describe the problem and post this file in the bugs forum on the beta website:\n";
const char kCopyHint[] =
    "\n\nNote: you can hit ctrl-C to copy the entire text of this message box to the clipboard when it is "
    "selected.  You can then paste the text into your favorite editor to get the crash dump path so you don't "
    "have to type in that giant string of letters and numbers by hand.";

// The receiver's name for a request path (see tools/upload_receiver.py).
std::string SafeName(const std::string& urlPath) {
    // The query is dropped and leading and trailing slashes are trimmed, so
    // "/crashreport/T-12/status-500?x=1" becomes "crashreport/T-12/status-500".
    std::string path = urlPath.substr(0, urlPath.find('?'));
    const size_t first = path.find_first_not_of('/');
    // An empty path, or one made only of slashes, maps to "_".
    if (first == std::string::npos) return "_";
    // A non-slash character exists here, so the last one is at or after `first` and the length is
    // never negative.
    path = path.substr(first, path.find_last_not_of('/') - first + 1);
    // Every character outside letters, digits, '.', '_' and '-' becomes '_', slashes included:
    // "crashreport/T-12/status-500" becomes "crashreport_T-12_status-500".
    for (char& c : path) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (!kept) c = '_';
    }
    // Cut to at most 200 characters; a shorter path is returned whole.
    return path.substr(0, 200);
}

}  // namespace

std::string NotUploadedMessage(const std::string& fullPath) {
    return std::string("Could not upload crash dump to server!") + kPleasePost + fullPath + kCopyHint;
}

std::string NotUploadedWhileConnectedMessage(const std::string& fullPath) {
    return std::string("Could not upload crash dump to server while connected!") + kPleasePost + fullPath +
           kCopyHint;
}

// Inserts a CR before each LF, so "a\nb" becomes "a\r\nb"; the template holds no CR of its own, so
// none is doubled.
std::string ShownTemplate() {
    std::string shown;
    for (const char* p = kDescriptionTemplate; *p; ++p) {
        if (*p == '\n') shown += '\r';
        shown += *p;
    }
    return shown;
}

// The responder is given this process's id and the same per-step bound that RunReport later adds
// to its final wait.
Boxes::Boxes(DWORD stepTimeoutMs) : stepTimeout_(stepTimeoutMs), responder_(GetCurrentProcessId(), stepTimeoutMs) {}

Boxes& Boxes::Apology() { return Step(kCrashCaption, false, "", "OK"); }

Boxes& Boxes::Describe(const std::string& typed, const char* button) { return Step(kCrashCaption, true, typed, button); }

Boxes& Boxes::Question(const char* button) { return Step(kCrashCaption, false, "", button); }

// The only step that answers a box under the helper's caption.
Boxes& Boxes::WhereTheDumpLies() { return Step(kHelperCaption, false, "", "OK"); }

// The apology, the description box and the question share their caption:
// each step checks that it met the kind of box it answers, by the edit
// control that only the description box has.
Boxes& Boxes::Step(const char* caption, bool editBox, const std::string& typed, const char* button) {
    // The lambda runs later, when the responder meets a box, so it captures its own copies of the
    // button text and the typed text rather than the caller's pointer.
    std::string pressed = button;
    responder_.On(caption, [this, editBox, typed, pressed](const SeenWindow& w) {
        HWND edit = FindChild(w.hwnd, "Edit");
        // A box whose edit control presence does not match this step is neither recorded nor
        // answered, and the lambda reports false.
        if ((edit != NULL) != editBox) return false;
        SeenBox box;
        box.window = w;
        box.topmost = (GetWindowLongA(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        box.owner = GetWindow(w.hwnd, GW_OWNER);
        // clientOrigin starts at {0, 0}, so the conversion yields the client area's top-left
        // corner in screen coordinates.
        ClientToScreen(w.hwnd, &box.clientOrigin);
        // Static children are walked by index until FindChild returns NULL; empty labels are
        // skipped, the others are joined with "\n", and text beyond the 4096-character buffer is
        // cut.
        for (int i = 0; HWND label = FindChild(w.hwnd, "Static", i); ++i) {
            wchar_t text[4096];
            if (GetWindowTextW(label, text, 4096) == 0) continue;
            if (!box.wideText.empty()) box.wideText += L"\n";
            box.wideText += text;
        }
        bool done;
        // Typed text goes through AnswerEditBox, which also fills box.shown; otherwise the edit's
        // current text is kept and the button pressed, and the step only counts as done once the
        // window has gone.
        if (editBox && !typed.empty()) {
            done = AnswerEditBox(w.hwnd, typed, pressed.c_str(), &box.shown);
        } else {
            if (editBox) box.shown = WindowText(edit);
            done = PressButton(w.hwnd, pressed.c_str()) && WaitGone(w.hwnd);
        }
        // Recorded even when pressing or waiting failed, so Seen() holds one entry for every box
        // the steps accepted.
        seen_.push_back(box);
        return done;
    });
    return *this;
}

void RunReport(Boxes& boxes, DWORD timeoutMs) {
    boxes.Responder().Start();
    // If ReportCrash has not returned within timeoutMs, any box still up under the crash caption,
    // the helper caption or "Assert!" is named in the failure, so the stuck step can be seen.
    const bool ended = RunOnThread([] { ReportCrash(); }, timeoutMs);
    if (!ended) {
        std::string left;
        for (const char* caption : {kCrashCaption, kHelperCaption, "Assert!"}) {
            HWND box = FindWindowOf(GetCurrentProcessId(), caption);
            if (box) left += std::string(" [") + caption + "] " + Describe(box).text;
        }
        ADD_FAILURE() << "the report did not end; still up:" << (left.empty() ? " nothing" : left);
    }
    // The responder gets one step bound plus ten seconds: 20000 + 10000 = 30000 ms with the
    // default Boxes.
    const bool answered = boxes.Responder().Wait(boxes.StepTimeout() + 10000);
    EXPECT_TRUE(answered) << boxes.Responder().Error();
}

std::string UploadStore() {
    const char* store = getenv("MORVATIL_UPLOAD_STORE");
    // An unset or empty variable fails the test, but the function still returns a string so that
    // callers carry on.
    EXPECT_TRUE(store != NULL && *store) << "MORVATIL_UPLOAD_STORE is not set: the test needs the upload_receiver fixture";
    return store ? store : "";
}

// For test T in process 1234, answer "status-201" gives "/crashreport/T-1234/status-201"; the
// process id keeps concurrent runs of the same test apart in the store.
std::string OwnUrlPath(const std::string& answer) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = std::string("/crashreport/") + test->name() + "-" + std::to_string(GetCurrentProcessId());
    if (!answer.empty()) path += "/" + answer;
    return path;
}

std::string StoreDir(const std::string& urlPath) { return UploadStore() + "/" + SafeName(urlPath); }

// Joins store and file name with '/', in whatever order the find functions return them; a missing
// directory yields an empty list.
std::vector<std::string> StoredBodies(const std::string& urlPath) {
    std::vector<std::string> bodies;
    const std::string dir = StoreDir(urlPath);
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((dir + "/*.body").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return bodies;
    do {
        bodies.push_back(dir + "/" + found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return bodies;
}

// The crash globals are emptied through Crash, which itself sets Crashed to true, so Crashed has
// to be cleared afterwards.
void CrashReportTest::SetUp() {
    archivetest::PrepareArchiveLibrary();
    testsupport::CaptureReports();
    Crash(L"", "", "");
    Crashed = false;
}

void CrashReportTest::TearDown() {
    EXPECT_EQ(std::vector<std::string>(), TakeReports()) << "unexpected reports";
}

void CrashReportTest::Crash(const std::wstring& dumpPath, const std::string& url, const std::string& logPath) {
    Crashed = true;
    DumpFilePath = dumpPath;
    DumpUploadUrl = url;
    DumpLogPath = logPath;
}

std::vector<std::string> CrashReportTest::TakeReports() { return testsupport::TakeReports(); }

bool Mentions(const std::vector<std::string>& reports, const std::string& piece) {
    for (const std::string& line : reports)
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

std::string DumpName(unsigned seed) {
    char name[128];
    snprintf(name, sizeof name, "Morvatil-1.2.3.4-%08x-1a2b-3c4d-5e6f-a1b2c3d4e5f6.dmp", seed);
    return name;
}

namespace {

// Removes a directory and everything in it, whatever the names' characters.
void RemoveWideTree(const std::wstring& dir) {
    // Subdirectories are emptied and removed before their parent; failures are ignored, so a
    // missing tree does nothing.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveWideTree(dir + L"\\" + name);
            else
                DeleteFileW((dir + L"\\" + name).c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

// The samples directory sits one level above the executable's directory. A previous run's archive,
// expectation list and source tree are removed first, and the test fails if a fresh case directory
// cannot be made.
UploadSample::UploadSample(const std::string& samples, const std::string& name) : name_(name) {
    root_ = ExeDir() + "..\\" + samples + "\\";
    CreateDirectoryA(root_.c_str(), NULL);
    DeleteFileA((root_ + name_ + ".7z").c_str());
    DeleteFileA((root_ + name_ + ".expect").c_str());
    RemoveWideTree(archivetest::Decode(root_ + name_ + ".src", CP_ACP));
    EXPECT_TRUE(CreateDirectoryA(Dir().c_str(), NULL));
}

std::wstring UploadSample::WideDir() const { return archivetest::Decode(Dir(), CP_ACP); }

void UploadSample::Expect(const std::wstring& relative) {
    // The bare name is the text after the last backslash, or all of it when there is none, because
    // npos + 1 wraps to 0.
    const std::wstring bare = relative.substr(relative.find_last_of(L'\\') + 1);
    // The source path is relative to the samples directory, "<case>.src/<relative>", with every
    // backslash turned into '/'.
    std::wstring source = archivetest::Decode(name_ + ".src/", CP_ACP) + relative;
    for (wchar_t& ch : source)
        if (ch == L'\\') ch = L'/';
    expect_ += "file\t" + archivetest::Utf8(bare) + "\t" + archivetest::Utf8(source) + "\n";
}

// The constructor deleted both files and only Keep writes them, so a case that stops early leaves
// neither behind.
void UploadSample::Keep(const std::string& archive) {
    EXPECT_TRUE(WriteFileBytes(root_ + name_ + ".7z", archive));
    EXPECT_TRUE(WriteFileBytes(root_ + name_ + ".expect", expect_));
}

}  // namespace crashreporttest
