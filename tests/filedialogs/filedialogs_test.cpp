/*
 * Tests of tarnkellib's file dialogs fill a Call buffer and run FileDialog, FileDialogChecked or
 * OpenFilesDialog on another thread through RunAnswered. Meanwhile a Responder drives each window
 * by its caption, as a user would, by reading what it shows, typing a name and pressing buttons.
 * Afterwards the tests compare the result flag, the returned path or file list, and what the
 * dialog showed. They also check the folder contents, the p4 calls P4StandIn logged, and the
 * assertion reports raised. Calls are held by shared_ptr, so a dialog still running after a
 * timeout never writes freed memory.
 */
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "assertreports.h"
#include "dialogtest.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "tarnkellib/misc/filedialogs.h"

using namespace dialogtest;
using namespace testsupport;

namespace {

// Open and Save call FileDialog; the Checked kinds call FileDialogChecked, which the tests show
// asking about existing and write-protected files.
enum Kind { Open, Save, CheckedOpen, CheckedSave };

const char* KindName(Kind kind) {
    static const char* const names[] = {"open", "save", "checked open", "checked save"};
    // names follows the enum order, so each new Kind needs its name at the same position.
    return names[kind];
}
// The responder finds dialogs by caption: "Open" for both opening kinds and "Save As" for both
// saving kinds.
const char* Caption(Kind kind) { return kind == Open || kind == CheckedOpen ? "Open" : "Save As"; }
const char* OkButton(Kind kind) { return kind == Open || kind == CheckedOpen ? "Open" : "Save"; }

// The caller's buffer and the result, shared with the dialog's thread.
struct Call {
    // MAX_PATH + 64 bytes lets a test pass a start path longer than MAX_PATH (MAX_PATH + 20 plus
    // its NUL fits) and still compare every byte afterwards.
    char path[MAX_PATH + 64];
    bool result = false;
    std::vector<std::string> files;
};

std::shared_ptr<Call> WithPath(const std::string& path) {
    std::shared_ptr<Call> call = std::make_shared<Call>();
    // The 'x' fill past the NUL lets a byte-for-byte memcmp catch a write beyond the string's end.
    // path.size() must stay below MAX_PATH + 64.
    memset(call->path, 'x', sizeof call->path);
    memcpy(call->path, path.c_str(), path.size() + 1);
    return call;
}

std::function<void()> Show(Kind kind, std::shared_ptr<Call> call) {
    // The shared_ptr is captured by value, so the Call stays alive while the dialog thread may
    // still write it, even after RunAnswered gives up.
    return [kind, call] {
        // The filter is description and pattern pairs, each ended by a NUL; the literal's own
        // terminator supplies the second NUL that ends the list.
        const char* filter = "Text files\0*.txt\0All files\0*.*\0";
        bool open = kind == Open || kind == CheckedOpen;
        call->result = kind == Open || kind == Save ? tarnkellib::FileDialog(call->path, open, filter, "txt")
                                                    : tarnkellib::FileDialogChecked(call->path, open, filter, "txt");
    };
}

std::function<void()> ShowMany(const std::string& dir, std::shared_ptr<Call> call) {
    // dir is copied into the lambda, so it stays valid for the dialog thread just as the Call
    // does.
    return [dir, call] { call->files = tarnkellib::OpenFilesDialog(dir.c_str(), "All files\0*.*\0"); };
}

// Keeps the current directory of the test process for the dialogs to resolve
// against, and gives the old one back.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) {
        // old_ holds at most MAX_PATH bytes; the relative start paths in the cases resolve against
        // dir until the destructor restores old_.
        GetCurrentDirectoryA(sizeof old_, old_);
        SetCurrentDirectoryA(dir.c_str());
    }
    ~InDirectory() { SetCurrentDirectoryA(old_); }

private:
    char old_[MAX_PATH];
};

// Only the view-type bits are kept: LVS_REPORT for details, LVS_LIST for the list view.
LONG ViewOf(HWND list) { return GetWindowLongA(list, GWL_STYLE) & LVS_TYPEMASK; }

// The shell view's commands for its list and details views.
const WPARAM ListViewCommand = 0x702B;

class FileDialogTest : public DialogTest {};

// Example: Save with "sub\new.txt" and the typed name "typed" must give dir_ + "sub\typed.txt",
// with the "txt" default extension added. In every case the dialog must open in "sub" showing the
// start name.
TEST_F(FileDialogTest, StartsAtTheCallersFullPathAndGivesTheChosenFullPathBack) {
    struct Case {
        Kind kind;
        const char* start;  // the caller's path, relative to the current directory
        const char* typed;  // NULL: keep the name the dialog starts with
        const char* want;   // relative to the current directory
    };
    // Saving onto new names: the checked save asks nothing and agrees.
    const Case cases[] = {
        {Open, "sub\\start.txt", NULL, "sub\\start.txt"},
        {Open, "sub\\start.txt", "other.txt", "sub\\other.txt"},
        {CheckedOpen, "sub\\..\\sub\\start.txt", "other.txt", "sub\\other.txt"},
        {Save, "sub\\new.txt", NULL, "sub\\new.txt"},
        {Save, "sub\\new.txt", "typed", "sub\\typed.txt"},
        {CheckedSave, "sub\\new.txt", NULL, "sub\\new.txt"},
        {CheckedSave, ".\\sub\\new.txt", "fresh.txt", "sub\\fresh.txt"},
    };
    ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    ASSERT_TRUE(MakeFile(dir_ + "sub\\start.txt", false));
    ASSERT_TRUE(MakeFile(dir_ + "sub\\other.txt", false));
    // Set after the files are made and held across all cases; the old directory comes back when
    // the test ends.
    InDirectory in(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + " " + c.start);
        std::shared_ptr<Call> call = WithPath(c.start);
        std::string nameShown, folderShown;
        Responder r;
        // The captures are by reference: nameShown and folderShown are read only after RunAnswered
        // has waited. A NULL c.typed confirms the name the dialog showed.
        r.On(Caption(c.kind), [&](const SeenWindow& w) {
            if (!WaitReady(w.hwnd)) return false;
            nameShown = WindowText(NameEdit(w.hwnd));
            folderShown = FolderShown(w.hwnd);
            return Choose(w.hwnd, c.typed ? c.typed : nameShown, OkButton(c.kind));
        });
        RunAnswered(Show(c.kind, call), r);
        std::string start = c.start;
        // The expected name is the text after the last backslash, so "sub\..\sub\start.txt"
        // expects "start.txt".
        EXPECT_EQ(start.substr(start.rfind('\\') + 1), nameShown);
        EXPECT_EQ("sub", folderShown);
        EXPECT_TRUE(call->result);
        EXPECT_EQ(dir_ + c.want, call->path);
        EXPECT_EQ(std::vector<std::string>({"other.txt", "start.txt"}), Listing(dir_ + "sub\\")) << "a dialog writes nothing";
    }
}

TEST_F(FileDialogTest, CancelLeavesTheCallersBufferUntouched) {
    for (Kind kind : {Open, Save, CheckedOpen, CheckedSave}) {
        SCOPED_TRACE(KindName(kind));
        std::shared_ptr<Call> call = WithPath(dir_ + "kept.txt");
        std::shared_ptr<Call> before = WithPath(dir_ + "kept.txt");
        // The result is preset to true, so a false afterwards proves the cancelled call wrote it.
        call->result = true;
        Responder r;
        r.On(Caption(kind), [](const SeenWindow& w) { return Choose(w.hwnd, "changed.txt", "Cancel"); });
        RunAnswered(Show(kind, call), r);
        EXPECT_FALSE(call->result);
        // before was built the same way, so the comparison also covers the 'x' padding after the
        // NUL.
        EXPECT_EQ(0, memcmp(before->path, call->path, sizeof call->path)) << call->path;
    }
    // The stale entry shows that a cancelled multi-select replaces the vector with an empty one
    // instead of leaving it alone.
    std::shared_ptr<Call> call = WithPath("");
    call->files.push_back("stale");
    Responder r;
    r.On("Open", [](const SeenWindow& w) { return Choose(w.hwnd, "", "Cancel"); });
    RunAnswered(ShowMany(dir_, call), r);
    EXPECT_EQ(std::vector<std::string>(), call->files);
}

TEST_F(FileDialogTest, PathThatCannotBeResolvedStartsWithAnEmptyName) {
    // Both an empty path and one of MAX_PATH + 20 characters must open with an empty name box and
    // leave the buffer as it was.
    for (const std::string& start : {std::string(), std::string(MAX_PATH + 20, 'n')}) {
        SCOPED_TRACE(start.size());
        std::shared_ptr<Call> call = WithPath(start);
        std::string nameShown = "not read";
        Responder r;
        r.On("Open", [&](const SeenWindow& w) {
            if (!WaitReady(w.hwnd)) return false;
            nameShown = WindowText(NameEdit(w.hwnd));
            // Cancel is pressed directly, not through Choose, so the name box is never overwritten
            // before or after it is read.
            return PressButton(w.hwnd, "Cancel") && WaitGone(w.hwnd);
        });
        RunAnswered(Show(Open, call), r);
        EXPECT_EQ("", nameShown);
        EXPECT_EQ(start, call->path);
    }
}

TEST_F(FileDialogTest, SavingOntoAnExistingFileAsksToReplaceIt) {
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "Yes" : "No");
        std::string existing = dir_ + "existing.txt";
        ASSERT_TRUE(MakeFile(existing, false));
        std::shared_ptr<Call> call = WithPath(dir_ + "start.txt");
        Responder r;
        r.On("Save As", [](const SeenWindow& w) { return Choose(w.hwnd, "existing.txt", "Save"); })
            .On("Save As", [replace](const SeenWindow& w) { return Answer(w, replace ? "Yes" : "No"); });
        RunAnswered(Show(CheckedSave, call), r);
        ASSERT_EQ(2u, r.Seen().size());
        EXPECT_EQ(existing + " already exists.\nDo you want to replace it?", r.Seen()[1].text);
        EXPECT_EQ(std::vector<std::string>({"&Yes", "&No"}), r.Seen()[1].buttons);
        // The result follows Yes or No, but the path is written into the buffer either way.
        EXPECT_EQ(replace, call->result);
        EXPECT_EQ(existing, call->path) << "the chosen path comes back either way";
    }
}

TEST_F(FileDialogTest, SavingOntoAReadOnlyFileOffersPerforceOrMakingItWritable) {
    struct Case {
        const char* answer;
        bool standInClears;
        bool want;
        size_t p4Calls;
    };
    // Cancel must fail, leave the file read-only and not run p4. No must succeed without p4. Yes
    // runs p4 once and succeeds only if p4 cleared the attribute; otherwise the file stays
    // read-only.
    const Case cases[] = {
        {"Cancel", true, false, 0},
        {"No", false, true, 0},  // writable without the overwrite question
        {"Yes", true, true, 1},
        {"Yes", false, false, 1},
    };
    // What the command interpreter would split: "p4 edit second" and a
    // redirection would have run besides, and %PATH% would be expanded.
    const std::string name = "a & p4 edit second ^& 100%PATH%.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.standInClears ? ", p4 clears" : ", p4 does nothing"));
        // A fresh folder per case, so the log and the read-only target never carry over from an
        // earlier case.
        std::string dir = MakeTempDir("readonly");
        std::string target = dir + name;
        ASSERT_TRUE(MakeFile(target, true));
        // The P4StandIn lives for one case; its destructor restores PATH after the checks.
        P4StandIn p4(dir, c.standInClears);
        std::shared_ptr<Call> call = WithPath(dir + "start.txt");
        Responder r;
        r.On("Save As", [&](const SeenWindow& w) { return Choose(w.hwnd, name, "Save"); })
            .On("File Write Protected", [&](const SeenWindow& w) { return Answer(w, c.answer); });
        RunAnswered(Show(CheckedSave, call), r);
        ASSERT_EQ(2u, r.Seen().size());
        EXPECT_EQ(target +
                      " is currently write protected. \n\n\tDo you want to attempt to check it out from Perforce?  "
                      "\n\t- Yes to open it from p4.  \n\t- No to make it writable without checking it out.  "
                      "\n\t- Cancel to do nothing.",
                  r.Seen()[1].text);
        EXPECT_EQ(std::vector<std::string>({"&Yes", "&No", "Cancel"}), r.Seen()[1].buttons);
        EXPECT_EQ(c.want, call->result);
        EXPECT_EQ(target, call->path);
        EXPECT_EQ(!c.want, IsReadOnly(target));
        std::vector<P4StandIn::Call> calls = p4.Calls();
        ASSERT_EQ(c.p4Calls, calls.size());
        if (c.p4Calls) {
            // Exactly three arguments, with the whole target as one, show that none of "&", "^" or
            // "%PATH%" in the name was interpreted.
            EXPECT_EQ(std::vector<std::string>({"p4", "edit", target}), calls[0].argv);
        }
        std::vector<std::string> left = Listing(dir);
        // Once the log is removed, only the target may remain, so any other file created in the
        // folder fails the case.
        left.erase(std::remove(left.begin(), left.end(), "p4calls.log"), left.end());
        EXPECT_EQ(std::vector<std::string>({name}), left);
    }
}

TEST_F(FileDialogTest, MultiSelectGivesEachFullPathInTheDialogsOrder) {
    // Drive C: is the build's own Wine prefix: its root holds a root folder
    // to choose from without touching the machine's.
    char root[] = "C:\\";
    // The process ID keeps root-folder names apart between separate runs; RootFiles deletes them
    // at scope end, even when an ASSERT returns early.
    std::string prefix = "filedialogs-" + std::to_string(GetCurrentProcessId()) + "-";
    struct Case {
        std::string folder;
        const char* typed;
        std::vector<std::string> want;
    };
    // Paths must come back in the typed order, not sorted. An empty typed field in the root case
    // means rootTyped, which is built once prefix is known.
    const Case cases[] = {
        {dir_, "b.txt", {dir_ + "b.txt"}},
        {dir_, "\"b.txt\"", {dir_ + "b.txt"}},
        {dir_, "\"c.txt\" \"a.txt\" \"b.txt\"", {dir_ + "c.txt", dir_ + "a.txt", dir_ + "b.txt"}},
        // The separator comes after the folder's own, and the path still opens.
        {root, "", {root + ("\\" + prefix) + "b.txt", root + ("\\" + prefix) + "a.txt"}},
    };
    struct RootFiles {
        std::string prefix;
        ~RootFiles() {
            for (const char* n : {"a.txt", "b.txt", "c.txt"}) DeleteFileA(("C:\\" + prefix + n).c_str());
        }
    } made = {prefix};
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        ASSERT_TRUE(MakeFile(dir_ + n, false));
        // root already ends in a backslash, so prefix is appended directly.
        ASSERT_TRUE(MakeFile(root + prefix + n, false));
    }
    std::string rootTyped = "\"" + prefix + "b.txt\" \"" + prefix + "a.txt\"";
    for (const Case& c : cases) {
        std::string typed = c.typed[0] ? c.typed : rootTyped;
        SCOPED_TRACE(c.folder + " " + typed);
        std::shared_ptr<Call> call = WithPath("");
        std::string nameShown = "not read";
        Responder r;
        r.On("Open", [&](const SeenWindow& w) {
            if (!WaitReady(w.hwnd)) return false;
            nameShown = WindowText(NameEdit(w.hwnd));
            return Choose(w.hwnd, typed, "Open");
        });
        RunAnswered(ShowMany(c.folder, call), r);
        // OpenFilesDialog must start with an empty name box.
        EXPECT_EQ("", nameShown);
        EXPECT_EQ(c.want, call->files);
        // Every returned path must name an existing file.
        for (const std::string& file : call->files)
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(file.c_str())) << file;
    }
}

// The dialog gives the folder, then each name, each ended by a NUL, and an
// empty name after the last: into a buffer of 26,000 bytes. Wine's dialog
// cuts a longer list and reports success all the same.
TEST_F(FileDialogTest, MultiSelectLongerThanTheBufferFailsWithAReport) {
    const size_t kBuffer = 26000;
    struct Case {
        const char* what;
        int names;          // of 77 bytes each
        size_t listBytes;   // 0: no more; else a last name makes the list this long
        bool whole;
    };
    const Case cases[] = {
        {"400 names, about 32 KB", 400, 0, false},
        {"a list that fills the buffer to its last byte", 330, kBuffer, true},
        {"one byte more: the empty name is cut", 330, kBuffer + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = MakeTempDir("manyfiles");
        std::vector<std::string> names;
        for (int i = 0; i < c.names; ++i) {
            char name[80];
            snprintf(name, sizeof name, "a-file-with-a-rather-long-name-chosen-among-many-in-one-folder-number-%03d.txt", i);
            names.push_back(name);
        }
        if (c.listBytes) {
            // The folder and its NUL (the separator of `dir` counts for
            // it), each name and its NUL, and the empty name at the end.
            size_t used = dir.size() + 1;
            for (const std::string& name : names) used += name.size() + 1;
            // The last name gets listBytes - used - 1 bytes, 4 of them ".txt", so the whole list
            // is exactly listBytes long. With 330 names of 77 bytes, the names take 330 * 78 =
            // 25740 bytes, so for 26000 the last name is 26000 - 25740 - dir.size() - 2 bytes
            // long.
            names.push_back(std::string(c.listBytes - used - 1 - 4, 'z') + ".txt");
        }
        std::string typed;
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            ASSERT_TRUE(MakeFile(dir + name, false)) << name;
            typed += "\"" + name + "\" ";
            paths.push_back(dir + name);
        }
        std::shared_ptr<Call> call = WithPath("");
        call->files.push_back("stale");
        Responder r;
        r.On("Open", [&](const SeenWindow& w) { return Choose(w.hwnd, typed, "Open"); });
        // The bound is raised from the default 20000 ms to 60000 ms for these large selections.
        RunAnswered(ShowMany(dir, call), r, 60000);
        const std::vector<std::string> reports = TakeReports();
        if (c.whole) {
            EXPECT_EQ(paths, call->files);
            EXPECT_EQ(std::vector<std::string>(), reports);
        } else {
            // A cut list must give an empty result, replacing "stale", and exactly one report that
            // starts with the failed check "at<sizeof(Path)".
            EXPECT_EQ(std::vector<std::string>(), call->files);
            EXPECT_EQ(1u, reports.size());
            for (const std::string& report : reports) EXPECT_EQ(0u, report.find(ReportOf("at<sizeof(Path)"))) << report;
        }
    }
}

TEST_F(FileDialogTest, FirstNotificationEnlargesAndShowsDetailsThenTheUserDecides) {
    ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    std::shared_ptr<Call> call = WithPath(dir_ + "start.txt");
    // Both rectangles start at zero, so a measurement that never happened fails the size checks.
    RECT first = {0, 0, 0, 0}, later = {0, 0, 0, 0};
    LONG laterView = -1;
    std::string folderLater;
    Responder r;
    r.On("Open", [&](const SeenWindow& w) {
        if (!WaitReady(w.hwnd)) return false;
        GetWindowRect(w.hwnd, &first);
        // The user makes it larger (Wine keeps it at least 1024 x 768 from
        // now on) and picks the list view, then opens a folder: the dialog
        // notifies the hook again.
        SetWindowPos(w.hwnd, NULL, 0, 0, 1100, 850, SWP_NOMOVE | SWP_NOZORDER);
        // WM_COMMAND goes to the list's parent, the shell view, to switch it to the list view.
        SendMessageA(GetParent(FileList(w.hwnd)), WM_COMMAND, ListViewCommand, 0);
        SendMessageA(NameEdit(w.hwnd), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("sub"));
        // IDOK with a folder name in the edit opens that folder instead of closing the dialog,
        // which folderLater confirms.
        SendMessageA(w.hwnd, WM_COMMAND, IDOK, 0);
        folderLater = FolderShown(w.hwnd);
        GetWindowRect(w.hwnd, &later);
        laterView = ViewOf(FileList(w.hwnd));
        return PressButton(w.hwnd, "Cancel") && WaitGone(w.hwnd);
    });
    // The next dialog starts with the details view again. Wine gives it the
    // size the user gave the last one, so only its view tells.
    r.On("Open", [](const SeenWindow& w) { return WaitReady(w.hwnd) && Choose(w.hwnd, "", "Cancel"); });
    RunAnswered(
        [call] {
            // Two FileDialog calls in a row with NULL filter and extension; their results are not
            // checked, and the second dialog is answered by the second "Open" handler.
            for (int i = 0; i < 2; ++i) tarnkellib::FileDialog(call->path, true, NULL, NULL);
        },
        r);
    // 1024 x 768 comes from the first notification. Later, 1100 x 850 and LVS_LIST show that a
    // second notification, from entering the folder, kept the user's size and view.
    EXPECT_EQ(1024, first.right - first.left);
    EXPECT_EQ(768, first.bottom - first.top);
    EXPECT_EQ("sub", folderLater) << "the dialog went into the folder";
    EXPECT_EQ(1100, later.right - later.left);
    EXPECT_EQ(850, later.bottom - later.top);
    EXPECT_EQ(LVS_LIST, laterView);
}

}  // namespace
