// The update mode as players meet it: the real MorvatilHelper.exe, copied into
// a throw-away install directory, run with -update and answered through its
// message boxes. Paths are handled with wide calls and the \\?\ prefix here,
// so that the tests can make and read paths longer than the helper's buffers.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "7zCrc.h"
#include "archivebuilder.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "skipmessages.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char kBackup[] = "Morvatil-backup-0.1.2805.0";
const char kUpdateCaption[] = "Morvatil Update";
const char kDir[] = "<dir>";

// The archive that Debian's 7-Zip made (make_fixtures.sh) and what it holds.
const char kArchiveA[] = "a from the update\n";
const char kArchiveNew[] = "new in the update\n";
const char kArchiveInner[] = "inner from the update\n";
// The archive it made from a folder tree (update-tree.7z): old.dll, and the
// directory items data and data/more, with data/inner.txt as above.
const char kTreeOldDll[] = "old.dll from the update\n";
const char kTreeDeep[] = "deep from the update\n";

const char kPutBack[] = "The update could not be completed!\n\nThe former files have been put back.";

std::string FixtureDir() {
    const char* dir = getenv("UPDATE_FIXTURES");
    std::string path = std::string("Z:") + (dir ? dir : "") + "\\";
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::wstring LongPath(const std::string& path) {
    std::wstring wide = L"\\\\?\\";
    for (char c : path) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += static_cast<char>(*text);
    return out;
}

bool ReadAll(const std::string& path, std::string* out) {
    HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    out->clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, NULL) != 0) && got > 0) out->append(buffer, got);
    CloseHandle(file);
    return ok;
}

// The file holds exactly `bytes`.
bool Holds(const std::string& path, const std::string& bytes) {
    std::string now;
    return ReadAll(path, &now) && now == bytes;
}

bool WriteAll(const std::string& path, const std::string& data) {
    HANDLE file = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, NULL) && written == data.size();
    return CloseHandle(file) && ok;
}

bool MakeDir(const std::string& path) { return CreateDirectoryW(LongPath(path).c_str(), NULL) != 0; }

bool Exists(const std::string& path) { return GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

const char kNotRead[] = "<not read>";

// Everything under `dir` (which ends with '\'), by path relative to it:
// directories (with a trailing '\') as "<dir>", files with their contents,
// except the file `unread` (relative, as listed), which is never read.
std::map<std::string, std::string> Tree(const std::string& dir, const std::string& unread = std::string(),
                                        const std::string& relative = std::string()) {
    std::map<std::string, std::string> out;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(LongPath(dir + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::string name = Narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out[name + "\\"] = kDir;
            for (const auto& inner : Tree(dir + name + "\\", unread, relative + name + "\\"))
                out[name + "\\" + inner.first] = inner.second;
        } else if (relative + name == unread) {
            out[name] = kNotRead;
        } else if (!ReadAll(dir + name, &out[name])) {
            out[name] = "<unreadable>";
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return out;
}

// A tree as a failed comparison shows it: long contents (the helper's own
// bytes) by their size alone.
std::string Listing(const std::map<std::string, std::string>& tree) {
    std::string out;
    for (const auto& entry : tree) {
        out += "  " + entry.first + ": ";
        out += entry.second.size() <= 100 ? entry.second : "<" + std::to_string(entry.second.size()) + " bytes>";
        out += "\n";
    }
    return out;
}

// The trees are the same, every file byte for byte.
void ExpectSameTree(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    EXPECT_TRUE(want == got) << "want:\n" << Listing(want) << "got:\n" << Listing(got);
}

void RemoveTree(const std::string& dir) {
    for (const auto& entry : Tree(dir)) {
        const std::string path = dir + entry.first;
        SetFileAttributesW(LongPath(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (entry.second != kDir) DeleteFileW(LongPath(path).c_str());
    }
    std::map<std::string, std::string> tree = Tree(dir);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) RemoveDirectoryW(LongPath(dir + it->first).c_str());
    RemoveDirectoryW(LongPath(dir).c_str());
}

// What a run of the helper did.
struct Outcome {
    DWORD code = 0xFFFFFFFFu;  // 0xFFFFFFFF: it did not end within the bound
    bool answered = false;     // every scripted window came and was answered
    std::string error;
    std::vector<SeenWindow> seen;
    std::string leftOpen;  // the windows still up when it did not end
};

std::string Summary(const Outcome& run) {
    std::string out = "exit code " + std::to_string(run.code) + "; responder: " +
                      (run.answered ? std::string("done") : run.error);
    for (const SeenWindow& w : run.seen) out += "\n  seen [" + w.caption + "]: " + w.text;
    if (!run.leftOpen.empty()) out += "\n  left open:" + run.leftOpen;
    return out;
}

struct WindowsOf {
    DWORD pid;
    std::string text;
};

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM param) {
    WindowsOf* windows = reinterpret_cast<WindowsOf*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == windows->pid && IsWindowVisible(hwnd)) {
        SeenWindow w = Describe(hwnd);
        windows->text += "\n  [" + w.caption + "]: " + w.text;
    }
    return TRUE;
}

// Runs `exe` -update `archive` in `cwd`. `script` adds the responder's steps
// for the windows the run is to show; a window that nobody expects keeps the
// helper from ending and is named in the result. `mode` goes before the
// archive: "-update " for the helper, nothing for noboxhelper.
Outcome RunUpdate(const std::string& exe, const std::string& archive, const std::string& cwd,
                  const std::function<void(Responder&)>& script = [](Responder&) {},
                  const std::string& mode = "-update ") {
    Outcome run;
    PROCESS_INFORMATION pi;
    if (!StartProcess("\"" + exe + "\" " + mode + "\"" + archive + "\"", &pi, cwd.c_str())) {
        run.error = "the helper did not start";
        return run;
    }
    Responder r(pi.dwProcessId);
    script(r);
    r.Start();
    run.answered = r.Wait(30000);
    run.error = r.Error();
    run.seen = r.Seen();
    run.code = WaitExitCode(pi.hProcess, 30000);
    if (run.code == 0xFFFFFFFFu) {
        WindowsOf windows = {pi.dwProcessId, ""};
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
        run.leftOpen = windows.text;
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return run;
}

// Answers an "Assert!" box with Ignore, and the question after it with No.
void IgnoreAssert(Responder& r) { r.Press("Assert!", "Ignore").Press("Ignore Assert", "No"); }

// The text of the `index`-th window seen.
std::string TextOf(const Outcome& run, size_t index) {
    return index < run.seen.size() ? run.seen[index].text : std::string("<no window>");
}

// The texts of all windows seen, in order.
std::vector<std::string> Texts(const Outcome& run) {
    std::vector<std::string> texts;
    for (const SeenWindow& w : run.seen) texts.push_back(w.text);
    return texts;
}

std::string UnreadableText(const std::string& archive) {
    return "Can't read the update archive " + archive +
           "!\n\nIt is missing, incomplete or damaged, so nothing was changed.";
}

std::string Ansi(const std::wstring& text) {
    char buffer[512];
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof buffer, NULL, NULL);
    return bytes > 0 ? std::string(buffer) : std::string("<no ANSI form>");
}

// Presses OK in a "Morvatil Update" box, noting whether it was system-modal.
void PressOk(Responder& r, bool* topmost) {
    r.On(kUpdateCaption, [topmost](const SeenWindow& w) {
        *topmost = (GetWindowLongA(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        return PressButton(w.hwnd, "OK") && WaitGone(w.hwnd);
    });
}

std::string MoveQuestion(const std::string& install, const std::string& name) {
    return "Can't move " + install + name + " to " + install + kBackup + "/" + name +
           "!\n\nDo you have it open?\n\nRetry, or Cancel to skip and hope for the best...";
}

class UpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CrcGenerateTable(); }

    void SetUp() override {
        // The install directory has a parent of its own, so that a solution
        // file can be put above it.
        root_ = MakeTempDir("update");
        ASSERT_FALSE(root_.empty());
        install_ = root_ + "install\\";
        ASSERT_TRUE(MakeDir(install_));
        ASSERT_TRUE(ReadAll(ExeDir() + "MorvatilHelper.exe", &exeBytes_));
        ASSERT_TRUE(ReadAll(FixtureDir() + "update.7z", &archiveBytes_)) << FixtureDir();
        // The archive comes from another drive than the install directory.
        static LONG counter = 0;
        archiveDir_ = FixtureDir() + "run-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(InterlockedIncrement(&counter)) + "\\";
        ASSERT_TRUE(MakeDir(archiveDir_)) << archiveDir_;
    }

    void TearDown() override {
        RemoveTree(root_);
        RemoveTree(archiveDir_);
    }

    // A copy of the helper in `dir`, with the files given.
    void Populate(const std::string& dir, const std::map<std::string, std::string>& files) {
        ASSERT_TRUE(WriteAll(dir + "MorvatilHelper.exe", exeBytes_));
        for (const auto& file : files) {
            if (file.second == kDir)
                ASSERT_TRUE(MakeDir(dir + file.first)) << file.first;
            else
                ASSERT_TRUE(WriteAll(dir + file.first, file.second)) << file.first;
        }
    }

    std::string PutArchive(const std::string& dir, const std::string& name = "update.7z") {
        EXPECT_TRUE(WriteAll(dir + name, archiveBytes_)) << dir + name;
        return dir + name;
    }

    // held.txt beside other.txt, held open without delete sharing, as a
    // program that has it open holds it: it cannot be moved until released.
    HANDLE PopulateWithHeldFile() {
        Populate(install_, {{"held.txt", "held\n"}, {"other.txt", "other\n"}});
        return CreateFileA((install_ + "held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, 0, NULL);
    }

    std::string Helper() const { return install_ + "MorvatilHelper.exe"; }

    // The install directory after an update of PopulateWithHeldFile's in
    // which held.txt stayed where it was.
    std::map<std::string, std::string> HeldFileLeftInPlace() const {
        std::map<std::string, std::string> tree = {
            {std::string(kBackup) + "\\", kDir},
            {Backup("MorvatilHelper.exe"), exeBytes_},
            {Backup("other.txt"), "other\n"},
            {"held.txt", "held\n"},
        };
        AddExtracted(&tree);
        return tree;
    }

    // The archive's files as they are extracted into the install directory.
    void AddExtracted(std::map<std::string, std::string>* tree) const {
        (*tree)["a.txt"] = kArchiveA;
        (*tree)["new.txt"] = kArchiveNew;
        (*tree)["data\\"] = kDir;
        (*tree)["data\\inner.txt"] = kArchiveInner;
        (*tree)["update.7z"] = archiveBytes_;
    }

    std::string Backup(const std::string& name) const { return std::string(kBackup) + "\\" + name; }

    std::string root_;
    std::string install_;
    std::string archiveDir_;
    std::string exeBytes_;
    std::string archiveBytes_;
};

TEST_F(UpdateTest, BacksUpTheInstallDirectoryAndExtractsTheArchive) {
    const std::string binary("\x00\x01\xFF\xFE\r\n\x1A tail", 12);
    Populate(install_, {{"a.txt", "old a\n"},
                        {"b.dat", binary},
                        {"user.keytab", "keys\n"},
                        {"krb5cc.ccache", "tickets\n"},
                        {"unins000.exe", "uninstaller\n"},
                        {"unins000.dat", "uninstall data\n"},
                        {"subdir", kDir},
                        {"subdir\\keep.txt", "kept\n"}});
    PutArchive(archiveDir_);

    // A relative archive path, as the game may give it.
    Outcome run = RunUpdate(Helper(), "update.7z", archiveDir_);

    ASSERT_EQ(0u, run.code) << Summary(run);
    EXPECT_TRUE(run.seen.empty()) << Summary(run);
    std::map<std::string, std::string> want = {
        {std::string(kBackup) + "\\", kDir},
        {Backup("MorvatilHelper.exe"), exeBytes_},  // the running helper moved itself
        {Backup("a.txt"), "old a\n"},
        {Backup("b.dat"), binary},
        {"user.keytab", "keys\n"},
        {"krb5cc.ccache", "tickets\n"},
        {"unins000.exe", "uninstaller\n"},
        {"unins000.dat", "uninstall data\n"},
        {"subdir\\", kDir},
        {"subdir\\keep.txt", "kept\n"},
    };
    AddExtracted(&want);
    EXPECT_EQ(want, Tree(install_));
    EXPECT_TRUE(Tree(archiveDir_).empty()) << "the archive is moved, not copied";
}

// The names that stay are told by exact, case-sensitive parts of them.
TEST_F(UpdateTest, KeepsOnlyNamesWithTheExactExcludedParts) {
    struct Case {
        const char* name;
        bool stays;
    };
    const Case cases[] = {
        {"USER.KEYTAB", false}, {"Unins000.exe", false},     {"KRB5CC.CCACHE", false}, {"UNINS.txt", false},
        {"keytab", false},      {"ccache", false},           {"uninst", true},         {".keytab", true},
        {"old.keytab.bak", true}, {"x.ccache1", true},       {"myunins", true},        {"a.Keytab", false},
    };
    std::map<std::string, std::string> files;
    for (const Case& c : cases) files[c.name] = std::string(c.name) + " content\n";
    Populate(install_, files);
    const std::string archive = PutArchive(archiveDir_);

    Outcome run = RunUpdate(Helper(), archive, root_);

    ASSERT_EQ(0u, run.code) << Summary(run);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = std::string(c.name) + " content\n";
        std::string inPlace, inBackup;
        EXPECT_EQ(c.stays, ReadAll(install_ + c.name, &inPlace));
        EXPECT_EQ(!c.stays, ReadAll(install_ + Backup(c.name), &inBackup));
        EXPECT_EQ(content, c.stays ? inPlace : inBackup);
    }
}

TEST_F(UpdateTest, ReusesAnExistingBackupDirectoryAndReplacesSameNamedFiles) {
    Populate(install_, {{"a.txt", "old a\n"},
                        {"b.txt", "old b\n"},
                        {kBackup, kDir},
                        {Backup("a.txt"), "a from an earlier update\n"},
                        {Backup("only-in-backup.txt"), "earlier\n"},
                        {Backup("inner"), kDir},
                        {Backup("inner\\deep.txt"), "deep\n"},
                        {Backup("MorvatilHelper.exe"), "an earlier helper\n"}});
    const std::string archive = PutArchive(archiveDir_);

    Outcome run = RunUpdate(Helper(), archive, root_);

    ASSERT_EQ(0u, run.code) << Summary(run);
    std::map<std::string, std::string> want = {
        {std::string(kBackup) + "\\", kDir},
        {Backup("MorvatilHelper.exe"), exeBytes_},
        {Backup("a.txt"), "old a\n"},
        {Backup("b.txt"), "old b\n"},
        {Backup("only-in-backup.txt"), "earlier\n"},
        {Backup("inner\\"), kDir},
        {Backup("inner\\deep.txt"), "deep\n"},
    };
    AddExtracted(&want);
    EXPECT_EQ(want, Tree(install_));
}

TEST_F(UpdateTest, RefusesInADevelopmentTreeAndChangesNothing) {
    struct Case {
        const char* where;
        std::string slnDir;
    };
    const Case cases[] = {{"beside the helper", install_}, {"one level up", root_}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        RemoveTree(install_);
        ASSERT_TRUE(MakeDir(install_));
        Populate(install_, {{"a.txt", "old a\n"}});
        ASSERT_TRUE(WriteAll(c.slnDir + "morvatil.sln", "solution\n"));
        const std::string archive = PutArchive(archiveDir_);
        const std::map<std::string, std::string> before = Tree(root_);
        const std::map<std::string, std::string> archiveBefore = Tree(archiveDir_);

        Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) { r.Press("Morvatil", "OK"); });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_EQ("Won't update in development directory!", run.seen[0].text);
        EXPECT_EQ(std::vector<std::string>{"OK"}, run.seen[0].buttons);
        EXPECT_EQ(before, Tree(root_));
        EXPECT_EQ(archiveBefore, Tree(archiveDir_));
        DeleteFileW(LongPath(c.slnDir + "morvatil.sln").c_str());
    }
}

// A file held open without delete sharing cannot be moved; the user is asked
// until the move succeeds or they choose Cancel.
TEST_F(UpdateTest, AsksAboutAHeldFileAndMovesItOnRetryOnceReleased) {
    const std::string archive = PutArchive(archiveDir_);
    HANDLE held = PopulateWithHeldFile();
    ASSERT_NE(INVALID_HANDLE_VALUE, held);

    Outcome run = RunUpdate(Helper(), archive, root_, [&](Responder& r) {
        // Retry while the file is still held: asked again.
        r.On(kUpdateCaption, [](const SeenWindow& w) { return PressButton(w.hwnd, "Retry") && WaitGone(w.hwnd); });
        r.On(kUpdateCaption, [&](const SeenWindow& w) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            return PressButton(w.hwnd, "Retry") && WaitGone(w.hwnd);
        });
    });
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

    ASSERT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    ASSERT_EQ(2u, run.seen.size()) << Summary(run);
    for (const SeenWindow& w : run.seen) {
        EXPECT_EQ(MoveQuestion(install_, "held.txt"), w.text);
        EXPECT_EQ((std::vector<std::string>{"&Retry", "Cancel"}), w.buttons);
    }
    std::string text;
    EXPECT_FALSE(Exists(install_ + "held.txt"));
    EXPECT_TRUE(ReadAll(install_ + Backup("held.txt"), &text));
    EXPECT_EQ("held\n", text);
    EXPECT_TRUE(ReadAll(install_ + Backup("other.txt"), &text));
    EXPECT_TRUE(ReadAll(install_ + "new.txt", &text)) << "the update goes on";
}

TEST_F(UpdateTest, LeavesAHeldFileInPlaceOnCancel) {
    const std::string archive = PutArchive(archiveDir_);
    HANDLE held = PopulateWithHeldFile();
    ASSERT_NE(INVALID_HANDLE_VALUE, held);

    Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) { r.Press(kUpdateCaption, "Cancel"); });
    CloseHandle(held);

    ASSERT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    EXPECT_EQ(MoveQuestion(install_, "held.txt"), run.seen[0].text);
    std::map<std::string, std::string> want = HeldFileLeftInPlace();
    EXPECT_EQ(want, Tree(install_));
}

// The archive is read through before anything moves, and its block is
// decoded once: the extraction writes what was checked and does not read
// the block again. Damage done to the archive between the two, while the
// player is asked about a held file, therefore does not reach what is
// installed.
TEST_F(UpdateTest, ExtractsTheBlockItCheckedWithoutDecodingItAgain) {
    const std::string archive = PutArchive(archiveDir_);
    HANDLE held = PopulateWithHeldFile();
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    // The packed data follows the 32-byte start header.
    std::string damaged = archiveBytes_;
    ASSERT_GT(damaged.size(), 60u);
    damaged[52] = static_cast<char>(damaged[52] ^ 0x55);

    Outcome run = RunUpdate(Helper(), archive, root_, [&](Responder& r) {
        r.On(kUpdateCaption, [&](const SeenWindow& w) {
            return WriteAll(archive, damaged) && PressButton(w.hwnd, "Cancel") && WaitGone(w.hwnd);
        });
    });
    CloseHandle(held);

    ASSERT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    std::map<std::string, std::string> want = HeldFileLeftInPlace();
    want["update.7z"] = damaged;
    EXPECT_EQ(want, Tree(install_));
}

// A question that cannot be shown is no Retry: the file stays where it is and
// the update goes on, instead of trying the move again for ever.
TEST_F(UpdateTest, SkipsAHeldFileWhenTheQuestionCannotBeShown) {
    std::string child;
    ASSERT_TRUE(ReadAll(ExeDir() + "noboxhelper.exe", &child));
    ASSERT_TRUE(WriteAll(install_ + "noboxhelper.exe", child));
    const std::string archive = PutArchive(archiveDir_);
    HANDLE held = PopulateWithHeldFile();
    ASSERT_NE(INVALID_HANDLE_VALUE, held);

    Outcome run = RunUpdate(install_ + "noboxhelper.exe", archive, root_, [](Responder&) {}, "");
    CloseHandle(held);

    ASSERT_EQ(0u, run.code) << Summary(run);
    std::map<std::string, std::string> tree = Tree(install_);
    EXPECT_EQ("held\n", tree["held.txt"]);
    EXPECT_EQ("other\n", tree[Backup("other.txt")]);
    EXPECT_EQ(kArchiveNew, tree["new.txt"]);
}

// An archive in the install directory goes into the backup with the other
// files; its own move then fails and is reported, nothing can be extracted,
// and every file goes back where it was.
TEST_F(UpdateTest, ReportsTheArchiveMoveWhenTheArchiveLayInTheInstallDirectory) {
    Populate(install_, {{"a.txt", "old a\n"}});
    const std::string archive = PutArchive(install_);
    const std::map<std::string, std::string> before = Tree(install_);

    Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) {
        IgnoreAssert(r);
        r.Press(kUpdateCaption, "OK");
    });

    ASSERT_EQ(1u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    EXPECT_THAT(TextOf(run, 0), HasSubstr("\nMoveFileEx(UpdatePathname,path,MOVEFILE_COPY_ALLOWED)\n"));
    EXPECT_THAT(TextOf(run, 0), StartsWith("project/morvatil/morvatilhelper.cpp("));  // the main source
    EXPECT_THAT(TextOf(run, 0), HasSubstr("Message: \"can't move " + archive + " to " + archive + "\""));
    EXPECT_EQ(kPutBack, TextOf(run, 2));
    EXPECT_EQ(before, Tree(install_));
}

// An archive that cannot be read whole is found before anything moves: the
// player is told, and the install directory stays as it was.
TEST_F(UpdateTest, ChangesNothingForAnArchiveThatCannotBeRead) {
    std::string random(4096, 0);
    unsigned seed = 18;
    for (char& c : random) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    // The packed data follows the 32-byte start header; its header is intact,
    // so only decoding the block finds the damage.
    std::string damaged = archiveBytes_;
    ASSERT_GT(damaged.size(), 60u);
    damaged[52] = static_cast<char>(damaged[52] ^ 0x55);
    struct Case {
        const char* what;
        bool exists;
        std::string bytes;
    };
    const Case cases[] = {
        {"missing, after the failed check is let go", false, ""},
        {"cut to half its length", true, archiveBytes_.substr(0, archiveBytes_.size() / 2)},
        {"4 KiB of random bytes", true, random},
        {"a block that does not decode to its CRCs", true, damaged},
    };
    Populate(install_, {{"a.txt", "old a\n"}, {"subdir", kDir}, {"subdir\\inner.txt", "old inner\n"}});
    const std::map<std::string, std::string> before = Tree(install_);
    const std::string archive = archiveDir_ + "update.7z";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(LongPath(archive).c_str());
        if (c.exists) {
            ASSERT_TRUE(WriteAll(archive, c.bytes));
        }
        bool topmost = false;

        Outcome run = RunUpdate(Helper(), archive, root_, [&](Responder& r) {
            if (!c.exists) IgnoreAssert(r);
            PressOk(r, &topmost);
        });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_EQ(UnreadableText(archive), run.seen.back().text);
        EXPECT_TRUE(topmost) << "the box is system-modal";
        EXPECT_EQ(before, Tree(install_));
        EXPECT_EQ(c.exists, Exists(archive)) << "the archive stays where it was";
    }
}

// The archive's files must fit the space free on the install volume. The test
// program answers the free-space query as a small volume would.
TEST_F(UpdateTest, ChangesNothingWhenTheArchiveDoesNotFitTheFreeSpace) {
    const size_t unpacked = strlen(kArchiveA) + strlen(kArchiveNew) + strlen(kArchiveInner);
    std::string child;
    ASSERT_TRUE(ReadAll(ExeDir() + "smalldiskhelper.exe", &child));
    struct Case {
        const char* what;
        size_t freeBytes;
        bool fits;
    };
    const Case cases[] = {{"one byte short", unpacked - 1, false}, {"just enough", unpacked, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(install_);
        ASSERT_TRUE(MakeDir(install_));
        Populate(install_, {{"a.txt", "old a\n"}, {"smalldiskhelper.exe", child}});
        const std::string archive = PutArchive(archiveDir_);
        const std::map<std::string, std::string> before = Tree(install_);

        Outcome run = RunUpdate(
            install_ + "smalldiskhelper.exe", archive, root_,
            [&](Responder& r) {
                if (!c.fits) r.Press(kUpdateCaption, "OK");
            },
            std::to_string(c.freeBytes) + " ");

        if (!c.fits) {
            EXPECT_EQ(1u, run.code) << Summary(run);
            ASSERT_TRUE(run.answered) << Summary(run);
            EXPECT_EQ("Not enough free disk space for the update in " + install_.substr(0, install_.size() - 1) +
                          "!\n\nIt needs 1 MB and 0 MB are free, so nothing was changed.",
                      TextOf(run, 0));
            EXPECT_EQ(before, Tree(install_));
            EXPECT_TRUE(Exists(archive));
        } else {
            EXPECT_EQ(0u, run.code) << Summary(run);
            EXPECT_TRUE(run.seen.empty()) << Summary(run);
            std::map<std::string, std::string> want = {
                {std::string(kBackup) + "\\", kDir},
                {Backup("MorvatilHelper.exe"), exeBytes_},
                {Backup("smalldiskhelper.exe"), child},
                {Backup("a.txt"), "old a\n"},
            };
            AddExtracted(&want);
            EXPECT_EQ(want, Tree(install_));
        }
    }
}

// An extraction that fails after the files were moved puts every moved file
// back, over what the extraction wrote under its name, and the archive back
// where it came from. The update's a.txt is read-only, which Windows, unlike
// Wine, refuses to replace.
TEST_F(UpdateTest, PutsTheFormerFilesBackWhenTheExtractionFails) {
    std::string failingArchive;
    ASSERT_TRUE(ReadAll(FixtureDir() + "update-ro.7z", &failingArchive));
    const std::string binary("\x00\x01\xFF\xFE\r\n\x1A tail", 12);
    const std::map<std::string, std::string> former = {
        {"a.txt", "old a\n"},
        {"b.dat", binary},
        {"unins000.exe", "uninstaller\n"},
        {"update.7z", "an earlier update\n"},  // the archive's name: it goes back first
    };
    // The fixture's install directory whose data\inner.txt is the full device.
    const std::string fullInstall = FixtureDir() + "fullinstall\\";
    const std::string fullDevice = "data\\inner.txt";
    struct Case {
        const char* what;
        std::string install;
        std::string unread;  // not to be read: the full device
        bool itemBox;        // the extraction names the item it skips
        bool newWritten;     // new.txt, after the failing item, is written
    };
    const Case cases[] = {
        {"an item that cannot be created", install_, "", true, true},
        {"a write that fails as on a full disk", fullInstall, fullDevice, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Populate(c.install, former);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.unread.empty()) {
            ASSERT_TRUE(MakeDir(c.install + "data"));
            ASSERT_TRUE(WriteAll(c.install + "data\\inner.txt", "old inner\n"));
            held = CreateFileA((c.install + "data\\inner.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                               OPEN_EXISTING, 0, NULL);
            ASSERT_NE(INVALID_HANDLE_VALUE, held);
        }
        const std::string archive = archiveDir_ + "update.7z";
        ASSERT_TRUE(WriteAll(archive, failingArchive));
        std::map<std::string, std::string> want = Tree(c.install, c.unread);

        Outcome run = RunUpdate(c.install + "MorvatilHelper.exe", archive, root_, [&](Responder& r) {
            if (c.itemBox) r.Press(kUpdateCaption, "OK");
            r.Press(kUpdateCaption, "OK");
        });
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        std::vector<std::string> wantTexts;
        if (c.itemBox) wantTexts.push_back(SkipText(c.install + "data\\inner.txt"));
        wantTexts.push_back(kPutBack);
        EXPECT_EQ(wantTexts, Texts(run));
        if (c.newWritten) want["new.txt"] = kArchiveNew;
        EXPECT_EQ(want, Tree(c.install, c.unread));
        EXPECT_TRUE(Holds(archive, failingArchive)) << "the archive is back";

        // The fixture's install directory keeps only its device.
        if (c.install == fullInstall) {
            for (const auto& entry : Tree(fullInstall, fullDevice)) {
                if (entry.first.compare(0, 5, "data\\") == 0) continue;
                SetFileAttributesW(LongPath(fullInstall + entry.first).c_str(), FILE_ATTRIBUTE_NORMAL);
                if (entry.second == kDir)
                    RemoveDirectoryW(LongPath(fullInstall + entry.first).c_str());
                else
                    DeleteFileW(LongPath(fullInstall + entry.first).c_str());
            }
        }
    }
}

// A former file that cannot be put back (the failed extraction made a
// directory of its name, and another program put a file in it) is offered
// again until the player cancels; the player is then told where the files
// that stay are. What the extraction put in that directory is gone, the
// other program's file is not.
TEST_F(UpdateTest, NamesTheBackupWhenAFormerFileCannotBePutBack) {
    std::string failingArchive;
    ASSERT_TRUE(ReadAll(FixtureDir() + "update-ro.7z", &failingArchive));
    // new.txt is held: it stays, and the extraction cannot replace it.
    Populate(install_, {{"a.txt", "old a\n"}, {"data", "a file named as the update's directory\n"},
                        {"new.txt", "held\n"}});
    HANDLE held = CreateFileA((install_ + "new.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    const std::string archive = archiveDir_ + "update.7z";
    ASSERT_TRUE(WriteAll(archive, failingArchive));

    Outcome run = RunUpdate(Helper(), archive, root_, [&](Responder& r) {
        r.Press(kUpdateCaption, "Cancel");
        // The extraction is over when it names the item it skipped.
        r.On(kUpdateCaption, [&](const SeenWindow& w) {
            return WriteAll(install_ + "data\\foreign.txt", "not the update's\n") && PressButton(w.hwnd, "OK") &&
                   WaitGone(w.hwnd);
        });
        r.Press(kUpdateCaption, "Cancel").Press(kUpdateCaption, "OK");
    });
    CloseHandle(held);

    EXPECT_EQ(1u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    const std::string backupDir = install_ + kBackup;
    const std::vector<std::string> want = {
        MoveQuestion(install_, "new.txt"),
        SkipText(install_ + "new.txt"),
        "Can't move " + backupDir + "/data to " + install_ +
            "data!\n\nDo you have it open?\n\nRetry, or Cancel to skip and hope for the best...",
        "The update could not be completed!\n\n1 of the former files could not be put back; they are in " +
            backupDir + ".",
    };
    EXPECT_EQ(want, Texts(run));
    std::map<std::string, std::string> tree = Tree(install_);
    EXPECT_EQ(0u, tree.count("data\\inner.txt"));
    EXPECT_EQ("not the update's\n", tree["data\\foreign.txt"]);
    EXPECT_EQ("old a\n", tree["a.txt"]);
    EXPECT_EQ(exeBytes_, tree["MorvatilHelper.exe"]);
    EXPECT_EQ("held\n", tree["new.txt"]);
    EXPECT_EQ("a file named as the update's directory\n", tree[Backup("data")]);
}

// An item such as "Morvatil.exe/readme.txt" makes a directory where the
// game's executable was; when the update then fails, that directory, with
// what the extraction put in it, goes, and every former file is back.
TEST_F(UpdateTest, PutsTheGameBackPastADirectoryTheUpdateMadeOfItsName) {
    Populate(install_, {{"Morvatil.exe", "the game\n"}, {"a.txt", "old a\n"}});
    ArchiveBuilder b;
    b.Block().File(L"Morvatil.exe/readme.txt", "readme\n").ReadOnly().File(L"Morvatil.exe/sub/deep.txt", "deep\n");
    // A file where the next item needs a directory: that item cannot be created.
    b.File(L"blocker.txt", "blocker\n").File(L"blocker.txt/z.txt", "z\n");
    const std::string archive = archiveDir_ + "update.7z";
    const std::string bytes = b.Bytes();
    ASSERT_TRUE(WriteAll(archive, bytes));
    std::map<std::string, std::string> want = Tree(install_);

    Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) {
        r.Press(kUpdateCaption, "OK").Press(kUpdateCaption, "OK");
    });

    EXPECT_EQ(1u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    EXPECT_EQ((std::vector<std::string>{SkipText(install_ + "blocker.txt\\z.txt"), kPutBack}), Texts(run));
    want["blocker.txt"] = "blocker\n";
    EXPECT_EQ(want, Tree(install_));
    EXPECT_TRUE(Holds(archive, bytes)) << "the archive is back";
}

// Abort on a report while the former files are in the backup directory: they
// all go back, over what the update put in their places, the archive goes
// back where it came from, and the helper ends with 1. The player chose to
// end it, so no box follows the report.
TEST_F(UpdateTest, AbortOnAReportPutsTheFormerFilesBackAndEndsWithOne) {
    std::string treeArchive;
    ASSERT_TRUE(ReadAll(FixtureDir() + "update-tree.7z", &treeArchive));
    // Items that take the places of former files come before the directory
    // item here: the update's old.dll, and a directory where the game was.
    ArchiveBuilder b;
    b.Block().File(L"old.dll", kTreeOldDll).File(L"Morvatil.exe/readme.txt", "readme\n");
    b.Dir(L"data").File(L"data/late.txt", "late\n");
    const std::string filesFirst = b.Bytes();
    struct Case {
        const char* what;
        std::string bytes;
        bool inInstall;  // the archive lies in the install directory
        const char* reported;
    };
    const Case cases[] = {
        {"a directory item of an archive made from a folder tree", treeArchive, false, "\n!f->IsDir\n"},
        {"a directory item after items in former files' places", filesFirst, false, "\n!f->IsDir\n"},
        {"the archive's own move", archiveBytes_, true, "\nMoveFileEx(UpdatePathname,path,MOVEFILE_COPY_ALLOWED)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(install_);
        ASSERT_TRUE(MakeDir(install_));
        Populate(install_, {{"Morvatil.exe", "the game\n"}, {"game.dat", "game data\n"}, {"old.dll", "old.dll\n"}});
        const std::string archive = (c.inInstall ? install_ : archiveDir_) + "update.7z";
        ASSERT_TRUE(WriteAll(archive, c.bytes));
        const std::map<std::string, std::string> before = Tree(install_);

        Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) { r.Press("Assert!", "Abort"); });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_THAT(TextOf(run, 0), HasSubstr(c.reported));
        ExpectSameTree(before, Tree(install_));
        EXPECT_TRUE(Holds(archive, c.bytes)) << "the archive is back";
    }
}

// Retry and Ignore on a directory item's report let the update go on, and it
// makes the directory. Every directory item is reported at the one site, so
// Ignore and then Yes silences the reports of the others.
TEST_F(UpdateTest, RetryOrIgnoreOnADirectoryItemGoesOnWithTheUpdate) {
    std::string treeArchive;
    ASSERT_TRUE(ReadAll(FixtureDir() + "update-tree.7z", &treeArchive));
    struct Case {
        const char* what;
        std::function<void(Responder&)> answer;
        size_t reports;
    };
    const Case cases[] = {
        {"Retry", [](Responder& r) { r.Press("Assert!", "Retry").Press("Assert!", "Retry"); }, 2},
        {"Ignore, then No", [](Responder& r) { IgnoreAssert(r); IgnoreAssert(r); }, 2},
        {"Ignore, then Yes", [](Responder& r) { r.Press("Assert!", "Ignore").Press("Ignore Assert", "Yes"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(install_);
        ASSERT_TRUE(MakeDir(install_));
        Populate(install_, {{"Morvatil.exe", "the game\n"}, {"old.dll", "old.dll\n"}});
        const std::string archive = archiveDir_ + "update.7z";
        ASSERT_TRUE(WriteAll(archive, treeArchive));

        Outcome run = RunUpdate(Helper(), archive, root_, c.answer);

        EXPECT_EQ(0u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        size_t reports = 0;
        for (const SeenWindow& w : run.seen) {
            if (w.caption != "Assert!") continue;
            ++reports;
            EXPECT_THAT(w.text, HasSubstr("\n!f->IsDir\n"));
        }
        EXPECT_EQ(c.reports, reports) << Summary(run);
        const std::map<std::string, std::string> want = {
            {std::string(kBackup) + "\\", kDir},
            {Backup("MorvatilHelper.exe"), exeBytes_},
            {Backup("Morvatil.exe"), "the game\n"},
            {Backup("old.dll"), "old.dll\n"},
            {"old.dll", kTreeOldDll},
            {"data\\", kDir},
            {"data\\inner.txt", kArchiveInner},
            {"data\\more\\", kDir},
            {"data\\more\\deep.txt", kTreeDeep},
            {"update.7z", treeArchive},
        };
        ExpectSameTree(want, Tree(install_));
    }
}

// An allocation that fails in the extraction's records of what it made ends
// the extraction with an exception. The former files go back all the same,
// the game's executable past the directory that an item was about to make in
// its place, and the helper says so and ends with 1.
TEST_F(UpdateTest, AnAllocationThatFailsInTheExtractionsRecordsPutsTheFormerFilesBack) {
    std::string child;
    ASSERT_TRUE(ReadAll(ExeDir() + "shortmemoryhelper.exe", &child));
    // The allocation that fails is the record of that directory, a wide path:
    // two bytes for each character and for the terminator. A name is taken
    // whose record has a size that no list of records (or of the names of
    // files moved) takes when it grows.
    std::string game = "Morvatil.exe";
    if (2 * (install_.size() + game.size() + 1) % sizeof(std::wstring) == 0) game = "MorvatilGame.exe";
    const size_t recordBytes = 2 * (install_.size() + game.size() + 1);
    ASSERT_NE(0u, recordBytes % sizeof(std::wstring));
    Populate(install_, {{game, "the game\n"}, {"game.dat", "game data\n"}, {"shortmemoryhelper.exe", child}});
    ArchiveBuilder b;
    b.Block().File(L"game.dat", "game data from the update\n");
    b.File(std::wstring(game.begin(), game.end()) + L"/readme.txt", "readme\n").File(L"late.txt", "late\n");
    const std::string bytes = b.Bytes();
    const std::string archive = archiveDir_ + "update.7z";
    ASSERT_TRUE(WriteAll(archive, bytes));
    const std::map<std::string, std::string> before = Tree(install_);

    Outcome run = RunUpdate(
        install_ + "shortmemoryhelper.exe", archive, root_, [](Responder& r) { r.Press(kUpdateCaption, "OK"); },
        std::to_string(recordBytes) + " ");

    EXPECT_EQ(1u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    EXPECT_EQ(std::vector<std::string>{kPutBack}, Texts(run));
    ExpectSameTree(before, Tree(install_));
    EXPECT_TRUE(Holds(archive, bytes)) << "the archive is back";
}

// Memory that stays exhausted from a failed allocation on: the put-back
// itself needs none, so every former file comes back byte for byte, a
// directory that the extraction made in the game's place goes first with
// what it put in it, nothing stays in the backup directory, and the helper
// says so and ends with 1.
TEST_F(UpdateTest, MemoryThatStaysExhaustedStillPutsTheFormerFilesBack) {
    std::string child;
    ASSERT_TRUE(ReadAll(ExeDir() + "shortmemoryhelper.exe", &child));
    // The allocation that fails is the record of a name, sized by the name's
    // length. A name is taken whose record has a size that no list of
    // records or names (24 bytes an entry) and no list of the reader's
    // blocks (multiples of 32 bytes) takes when it grows.
    const auto nameFor = [](const std::string& stem, const std::string& extension,
                            const std::function<size_t(size_t)>& recordBytes) {
        std::string name = stem + extension;
        while (recordBytes(name.size()) % 8 == 0) name.insert(stem.size(), "x");
        return name;
    };
    const size_t install = install_.size();
    // A file written into the directory that took the game's place, after
    // a read-only file and a subdirectory there: the wide path it records.
    const auto deepRecord = [&](size_t length) {
        return 2 * (install + strlen("Morvatil.exe\\sub\\") + length + 1);
    };
    const std::string deep = nameFor("deep", ".txt", deepRecord);
    ArchiveBuilder inGamesPlace;
    inGamesPlace.Block().File(L"game.dat", "game data from the update\n");
    inGamesPlace.File(L"Morvatil.exe/readme.txt", "readme\n").ReadOnly();
    inGamesPlace.File(L"Morvatil.exe/sub/" + std::wstring(deep.begin(), deep.end()), "deep\n");
    inGamesPlace.File(L"late.txt", "late\n");
    // A former file whose name is too long to be kept inside the string that
    // records it, which is made before the file moves: whatever moved before
    // it goes back.
    const std::string former = nameFor("a former file of the game with a long name", ".dat",
                                       [](size_t length) { return length + 1; });
    struct Case {
        const char* what;
        std::string bytes;
        size_t failingBytes;
    };
    const Case cases[] = {
        {"a file inside a directory made in the game's place", inGamesPlace.Bytes(), deepRecord(deep.size())},
        {"the name of a former file while the files move out", archiveBytes_, former.size() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(0u, c.failingBytes % 8);
        ASSERT_NE(install + 1, c.failingBytes) << "the install directory's own record";
        RemoveTree(install_);
        ASSERT_TRUE(MakeDir(install_));
        Populate(install_, {{"Morvatil.exe", "the game\n"},
                            {"game.dat", "game data\n"},
                            {former, "former\n"},
                            {"shortmemoryhelper.exe", child}});
        const std::string archive = archiveDir_ + "update.7z";
        ASSERT_TRUE(WriteAll(archive, c.bytes));
        const std::map<std::string, std::string> before = Tree(install_);

        Outcome run = RunUpdate(
            install_ + "shortmemoryhelper.exe", archive, root_, [](Responder& r) { r.Press(kUpdateCaption, "OK"); },
            "-exhausted " + std::to_string(c.failingBytes) + " ");

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_EQ(std::vector<std::string>{kPutBack}, Texts(run));
        ExpectSameTree(before, Tree(install_));
        EXPECT_TRUE(Holds(archive, c.bytes)) << "the archive is back";
    }
}

// However many items are refused, the player is told once, with their number
// and the first names.
TEST_F(UpdateTest, NamesManyRefusedItemsInOneBox) {
    Populate(install_, {{"game.dat", "old game data\n"}});
    ArchiveBuilder b;
    b.Block().File(L"first.txt", "first\n");
    std::vector<std::string> names;
    for (int n = 0; n < 300; ++n) {
        char name[64];
        snprintf(name, sizeof name, "%s/f%03d.dat", kBackup, n);
        names.push_back(name);
        b.File(std::wstring(name, name + strlen(name)), "from the archive\n");
    }
    const std::string bytes = b.Bytes();
    ASSERT_TRUE(WriteAll(archiveDir_ + "many.7z", bytes));

    Outcome run = RunUpdate(Helper(), archiveDir_ + "many.7z", root_,
                            [](Responder& r) { r.Press(kUpdateCaption, "OK"); });

    EXPECT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    EXPECT_EQ(std::vector<std::string>{SkipListText(300, names)}, Texts(run));
    const std::map<std::string, std::string> want = {
        {std::string(kBackup) + "\\", kDir},
        {Backup("MorvatilHelper.exe"), exeBytes_},
        {Backup("game.dat"), "old game data\n"},
        {"first.txt", "first\n"},
        {"many.7z", bytes},
    };
    EXPECT_EQ(want, Tree(install_));
}

// An item into the backup directory would replace the only copy of a former
// file, and COM\u00B9 to LPT\u00B3 are devices as COM1 is: each is refused
// with the skip message naming it, and the update goes on. A refused item,
// even the last one, is no reason to undo the update.
TEST_F(UpdateTest, RefusesItemsIntoTheBackupDirectoryAndSuperscriptDevices) {
    const std::vector<std::wstring> refused = {
        L"Morvatil-backup-0.1.2805.0/game.dat",
        L"COM\u00B9",
        L"morvatil-BACKUP-0.1.2805.0\\game.dat",
        L"lpt\u00B3.txt",
    };
    ArchiveBuilder b;
    b.Block().File(L"first.txt", "first\n").File(refused[0], "from the archive\n").File(refused[1], "device\n");
    b.File(L"second.txt", "second\n").File(refused[2], "from the archive\n").File(refused[3], "device\n");
    const std::string names = b.Bytes();
    ASSERT_TRUE(WriteAll(archiveDir_ + "names.7z", names));
    Populate(install_, {{"game.dat", "old game data\n"}});

    Outcome run = RunUpdate(Helper(), archiveDir_ + "names.7z", root_,
                            [&](Responder& r) { r.Press(kUpdateCaption, "OK"); });

    EXPECT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    std::vector<std::string> shown;
    for (const std::wstring& name : refused) shown.push_back(Ansi(name));
    EXPECT_EQ(std::vector<std::string>{SkipListText(refused.size(), shown)}, Texts(run));
    std::map<std::string, std::string> want = {
        {std::string(kBackup) + "\\", kDir},
        {Backup("MorvatilHelper.exe"), exeBytes_},
        {Backup("game.dat"), "old game data\n"},
        {"first.txt", "first\n"},
        {"second.txt", "second\n"},
        {"names.7z", names},
    };
    EXPECT_EQ(want, Tree(install_));
}

// The file system also opens the backup directory by a short name, as its
// own is no 8.3 name (Windows makes "MORVAT~1" of it, Wine a hashed one): an
// item under the short name, in any letter case, is refused as one under the
// long name is. The backup directory is there from an earlier update.
TEST_F(UpdateTest, RefusesItemsIntoTheBackupDirectoryByItsShortName) {
    Populate(install_, {{"game.dat", "old game data\n"},
                        {kBackup, kDir},
                        {Backup("earlier.dat"), "from an earlier update\n"}});
    wchar_t shortPath[MAX_PATH];
    const DWORD length = GetShortPathNameW(LongPath(install_ + kBackup).c_str(), shortPath, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const std::wstring shortName = wcsrchr(shortPath, L'\\') + 1;
    ASSERT_NE(std::wstring(kBackup, kBackup + sizeof kBackup - 1), shortName) << "no short name of its own";
    std::wstring lower = shortName;
    CharLowerW(&lower[0]);
    ASSERT_NE(shortName, lower);
    const std::vector<std::wstring> refused = {shortName + L"/game.dat", L"./" + lower + L".\\earlier.dat"};
    ArchiveBuilder b;
    b.Block().File(L"first.txt", "first\n").File(refused[0], "from the archive\n");
    b.File(refused[1], "from the archive\n").File(L"second.txt", "second\n");
    const std::string names = b.Bytes();
    ASSERT_TRUE(WriteAll(archiveDir_ + "names.7z", names));

    Outcome run = RunUpdate(Helper(), archiveDir_ + "names.7z", root_,
                            [&](Responder& r) { r.Press(kUpdateCaption, "OK"); });

    EXPECT_EQ(0u, run.code) << Summary(run);
    EXPECT_TRUE(run.answered) << Summary(run);
    std::vector<std::string> shown;
    for (const std::wstring& name : refused) shown.push_back(Ansi(name));
    EXPECT_EQ(std::vector<std::string>{SkipListText(refused.size(), shown)}, Texts(run));
    std::map<std::string, std::string> want = {
        {std::string(kBackup) + "\\", kDir},
        {Backup("MorvatilHelper.exe"), kNotRead},
        {Backup("game.dat"), "old game data\n"},
        {Backup("earlier.dat"), "from an earlier update\n"},
        {"first.txt", "first\n"},
        {"second.txt", "second\n"},
        {"names.7z", names},
    };
    EXPECT_EQ(want, Tree(install_, Backup("MorvatilHelper.exe")));
}

// Abort on a report before anything has moved ends the helper with 1, as
// every update that did not happen does, with the install directory and the
// archive as they were; Retry goes on as before. The reports that can come
// before the moves: the archive missing, and after it its full path without
// a file name or too long for the path buffer.
TEST_F(UpdateTest, AbortBeforeAnythingMovedEndsWithOneAndChangesNothing) {
    const std::string missing = archiveDir_ + "missing.7z";
    const char kMissing[] = "\nIsDiskFile(UpdatePathname)\n";
    const char kNoPlace[] =
        "\n verify( GetFullPathName(UpdatePathname,sizeof(updatepath),updatepath,&updatebase) < sizeof(updatepath) )\n";
    struct Case {
        const char* what;
        std::string archive;
        bool ignoreFirst;  // the first report is let go, and the second one aborted
        const char* last;  // the answer to the last report
        std::vector<std::string> shown;  // what each window shows, in part
    };
    const Case cases[] = {
        {"the archive missing", missing, false, "Abort", {kMissing}},
        {"a directory path, without a file name", archiveDir_, true, "Abort",
         {kMissing, "Ignore Forever?", kNoPlace}},
        {"a full path longer than the path buffer", archiveDir_ + std::string(MAX_PATH, 'x') + ".7z", true, "Abort",
         {kMissing, "Ignore Forever?", kNoPlace}},
        {"Retry on the archive missing", missing, false, "Retry", {kMissing, UnreadableText(missing)}},
    };
    Populate(install_, {{"a.txt", "old a\n"}});
    const std::map<std::string, std::string> before = Tree(install_);
    const std::map<std::string, std::string> archiveBefore = Tree(archiveDir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> whileAsked;

        Outcome run = RunUpdate(Helper(), c.archive, root_, [&](Responder& r) {
            if (c.ignoreFirst) IgnoreAssert(r);
            r.On("Assert!", [&](const SeenWindow& w) {
                whileAsked = Tree(install_);
                return PressButton(w.hwnd, c.last);
            });
            if (std::string(c.last) == "Retry") r.Press(kUpdateCaption, "OK");
        });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        ASSERT_EQ(c.shown.size(), run.seen.size()) << Summary(run);
        for (size_t i = 0; i < c.shown.size(); ++i) EXPECT_THAT(run.seen[i].text, HasSubstr(c.shown[i]));
        EXPECT_EQ(before, whileAsked);
        EXPECT_EQ(before, Tree(install_));
        EXPECT_EQ(archiveBefore, Tree(archiveDir_));
    }
}

// An archive path whose full path cannot be made, or has no file name, gives
// the archive no place in the install directory: after the reports are
// ignored, nothing is moved.
TEST_F(UpdateTest, StopsWhenTheArchiveHasNoPlaceInTheInstallDirectory) {
    struct Case {
        const char* what;
        std::string archive;
    };
    const Case cases[] = {
        {"a directory path, without a file name", archiveDir_},
        {"a full path longer than the path buffer", archiveDir_ + std::string(MAX_PATH, 'x') + ".7z"},
    };
    Populate(install_, {{"a.txt", "old a\n"}});
    const std::map<std::string, std::string> before = Tree(install_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome run = RunUpdate(Helper(), c.archive, root_, [](Responder& r) {
            IgnoreAssert(r);
            IgnoreAssert(r);
        });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_THAT(TextOf(run, 0), HasSubstr("\nIsDiskFile(UpdatePathname)\n"));
        EXPECT_THAT(TextOf(run, 2), HasSubstr("\n verify( GetFullPathName(UpdatePathname,sizeof(updatepath),"
                                              "updatepath,&updatebase) < sizeof(updatepath) )\n"));
        EXPECT_EQ(before, Tree(install_));
    }
}

// Paths are never cut to fit the system's path length: a file whose paths
// would not fit is named to the user and stays where it is.
TEST_F(UpdateTest, LeavesAFileWhosePathsDoNotFitAndNamesIt) {
    const size_t installLength = install_.size();
    ASSERT_LT(installLength, 100u);
    // Its own path fits, its path in the backup directory does not.
    const std::string longBackup = std::string(MAX_PATH - 1 - installLength - 5, 'b') + ".txt";
    // Its own path does not fit either.
    const std::string longSource = std::string(MAX_PATH - installLength + 10, 's') + ".txt";
    Populate(install_, {{"a.txt", "old a\n"}, {longBackup, "backup too long\n"}, {longSource, "source too long\n"}});
    const std::string archive = PutArchive(archiveDir_);

    Outcome run = RunUpdate(Helper(), archive, root_, [](Responder& r) {
        r.Press(kUpdateCaption, "OK").Press(kUpdateCaption, "OK");
    });

    ASSERT_EQ(0u, run.code) << Summary(run);
    ASSERT_TRUE(run.answered) << Summary(run);
    std::vector<std::string> texts = {TextOf(run, 0), TextOf(run, 1)};
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> want;
    for (const std::string& name : {longBackup, longSource})
        want.push_back("Can't move " + install_ + name +
                       " to the backup directory!\n\nIts path is too long, so it stays where it is.");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, texts);
    std::map<std::string, std::string> tree = Tree(install_);
    EXPECT_EQ("backup too long\n", tree[longBackup]);
    EXPECT_EQ("source too long\n", tree[longSource]);
    EXPECT_EQ("old a\n", tree[Backup("a.txt")]);
    EXPECT_EQ(kArchiveNew, tree["new.txt"]);
}

// When the archive's place or the backup directory would not fit the
// system's path length, the update is not begun.
TEST_F(UpdateTest, UpdatesNothingWhenTheArchiveOrTheBackupCannotBePlaced) {
    struct Case {
        const char* what;
        size_t installLength;  // with the trailing '\'
        size_t archiveNameLength;
        // The message, given the install directory, the archive and its name.
        std::function<std::string(const std::string&, const std::string&, const std::string&)> message;
    };
    const Case cases[] = {
        {"the archive's place", 120, 145,
         [](const std::string& install, const std::string& archive, const std::string& name) {
             return "Can't move " + archive + " to " + install + name +
                    "!\n\nThe path is too long, so nothing was updated.";
         }},
        {"the backup directory", 235, 8,
         [](const std::string& install, const std::string&, const std::string&) {
             return "Can't make the backup directory " + install + kBackup +
                    "!\n\nIts path is too long, so nothing was updated.";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An install directory of the length asked for, a level below ours.
        ASSERT_LT(install_.size() + 2, c.installLength);
        const std::string install = install_ + std::string(c.installLength - install_.size() - 1, 'd') + "\\";
        ASSERT_TRUE(MakeDir(install));
        Populate(install, {{"a.txt", "old a\n"}});
        const std::string archiveName = std::string(c.archiveNameLength - 3, 'u') + ".7z";
        const std::string archive = PutArchive(archiveDir_, archiveName);
        const std::map<std::string, std::string> before = Tree(install);

        Outcome run = RunUpdate(install + "MorvatilHelper.exe", archive, root_,
                            [](Responder& r) { r.Press(kUpdateCaption, "OK"); });

        EXPECT_EQ(1u, run.code) << Summary(run);
        ASSERT_TRUE(run.answered) << Summary(run);
        EXPECT_EQ(c.message(install, archive, archiveName), run.seen[0].text);
        EXPECT_EQ(before, Tree(install));
        EXPECT_TRUE(Exists(archive));
        RemoveTree(install);
    }
}

}  // namespace
