#include <windows.h>

#include <io.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dialogtest.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "responder.h"
#include "tarnkellib/misc/filedialogs.h"

using namespace dialogtest;
using namespace testsupport;

namespace {

const char* const WriteProtectedText =
    " is currently write protected. \n\n\tDo you want to attempt to check it out from Perforce?  \n\t- Yes to open it "
    "from p4.  \n\t- No to make it writable without checking it out.  \n\t- Cancel to do nothing.";
const char* const ReplaceText = " already exists.\nDo you want to replace it?";

struct Result {
    bool writable = false;
};

std::function<void()> Check(const std::string& path, bool askOverwrite, std::shared_ptr<Result> result) {
    return [path, askOverwrite, result] { result->writable = tarnkellib::CheckWritable(path.c_str(), askOverwrite); };
}

class CheckWritableTest : public DialogTest {};

TEST_F(CheckWritableTest, PathReachesTheVersionControlClientAsOneArgument) {
    struct Case {
        const char* name;  // made in the current directory
        bool relative;     // handed over as the bare name
        const char* want;  // relative: what p4 is given
    };
    // Each a command of its own, a redirection or an expansion if the
    // command interpreter saw it.
    const Case cases[] = {
        {"plain.txt", false, NULL},
        {"two  spaces.txt", false, NULL},
        {"a & p4 edit second.txt", false, NULL},
        {"caret^^ and ^& and ^.txt", false, NULL},
        {"100%PATH%!PATH!.txt", false, NULL},
        {"(paren);comma,=equals & (p4 edit x).txt", false, NULL},
        {"relative & name.txt", true, "relative & name.txt"},
        {"-c 7 leading dash.txt", true, ".\\-c 7 leading dash.txt"},  // not an option of p4 edit
    };
    char old[MAX_PATH];
    GetCurrentDirectoryA(sizeof old, old);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string full = dir_ + c.name;
        if (!MakeFile(full, true)) {
            ADD_FAILURE() << "cannot make the file";
            continue;
        }
        std::shared_ptr<Result> result = std::make_shared<Result>();
        std::vector<P4StandIn::Call> calls;
        {
            P4StandIn p4(dir_, true);
            Responder r;
            r.On("File Write Protected", [](const SeenWindow& w) { return Answer(w, "Yes"); });
            RunAnswered(Check(c.relative ? c.name : full, true, result), r);
            calls = p4.Calls();
        }
        EXPECT_TRUE(result->writable);
        EXPECT_FALSE(IsReadOnly(full));
        EXPECT_EQ(1u, calls.size()) << "nothing else ran";
        if (!calls.empty()) {
            EXPECT_EQ(std::vector<std::string>({"p4", "edit", c.relative ? c.want : full}), calls[0].argv)
                << calls[0].commandLine;
        }
        std::vector<std::string> want = {c.name, "p4calls.log"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, Listing(dir_)) << "nothing was made";
        DeleteFileA(full.c_str());
        DeleteFileA((dir_ + "p4calls.log").c_str());
    }
    SetCurrentDirectoryA(old);
}

TEST_F(CheckWritableTest, ClientThatCannotBeStartedLeavesTheFileReadOnly) {
    std::string path = dir_ + "locked.txt";
    ASSERT_TRUE(MakeFile(path, true));
    // No p4 anywhere on an empty PATH, none in the program's directory.
    char oldPath[32767];
    DWORD n = GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
    ASSERT_TRUE(n > 0 && n < sizeof oldPath);
    SetEnvironmentVariableA("PATH", "");
    std::shared_ptr<Result> result = std::make_shared<Result>();
    result->writable = true;
    Responder r;
    r.On("File Write Protected", [](const SeenWindow& w) { return Answer(w, "Yes"); });
    RunAnswered(Check(path, true, result), r);
    SetEnvironmentVariableA("PATH", oldPath);
    EXPECT_FALSE(result->writable);
    EXPECT_TRUE(IsReadOnly(path));
}

// Wine's ANSI file calls, like Windows' without long-path support, take at
// most MAX_PATH characters, so no real file has a path long enough to fill
// the message buffers. The C runtime's _access and _chmod of this program are
// replaced in its import table to answer for one such path, as a Windows
// with long paths enabled would.
typedef int(__cdecl* AccessFn)(const char*, int);
typedef int(__cdecl* ChmodFn)(const char*, int);

// The one long path the replacements answer for; every other goes through.
struct LongFile {
    std::string path;
    volatile bool readOnly = true;
    AccessFn access = NULL;
    ChmodFn chmod = NULL;
};
LongFile* TheLongFile = NULL;

int __cdecl LongAccess(const char* path, int mode) {
    if (TheLongFile->path != path) return TheLongFile->access(path, mode);
    return (mode & 2) && TheLongFile->readOnly ? -1 : 0;
}

int __cdecl LongChmod(const char* path, int mode) {
    if (TheLongFile->path != path) return TheLongFile->chmod(path, mode);
    TheLongFile->readOnly = (mode & _S_IWRITE) == 0;
    return 0;
}

TEST_F(CheckWritableTest, LongPathsAreCutToTheMessageBuffers) {
    // The longest path Wine lets a real file have here fits whole.
    std::string real = dir_ + std::string(MAX_PATH - 1 - dir_.size(), 'r');
    ASSERT_TRUE(MakeFile(real, true));
    ASSERT_EQ(0, _access(real.c_str(), 0));
    static LongFile file;
    file.path = "Z:\\" + std::string(5000, 'l') + ".txt";
    TheLongFile = &file;
    ImportPatch access("msvcrt.dll", "_access", reinterpret_cast<void*>(LongAccess));
    ImportPatch chmod("msvcrt.dll", "_chmod", reinterpret_cast<void*>(LongChmod));
    ASSERT_TRUE(access.Applied() && chmod.Applied());
    file.access = reinterpret_cast<AccessFn>(access.Original());
    file.chmod = reinterpret_cast<ChmodFn>(chmod.Original());

    struct Case {
        std::string path;
        const char* answer1;  // to the write-protection question
        const char* answer2;  // to the overwrite question
        bool want;
    };
    const Case cases[] = {
        {real, "No", "No", false},
        {file.path, "No", "No", false},
        {file.path, "Yes", NULL, false},  // the stand-in cannot reach it: stays read-only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        file.readOnly = true;
        SetFileAttributesA(real.c_str(), FILE_ATTRIBUTE_READONLY);
        std::shared_ptr<Result> first = std::make_shared<Result>(), second = std::make_shared<Result>();
        std::vector<P4StandIn::Call> calls;
        Responder r;
        r.On("File Write Protected", [&c](const SeenWindow& w) { return Answer(w, c.answer1); });
        if (c.answer2) r.On("Save As", [&c](const SeenWindow& w) { return Answer(w, c.answer2); });
        {
            P4StandIn p4(dir_, true);
            RunAnswered(
                [c, first, second] {
                    first->writable = tarnkellib::CheckWritable(c.path.c_str(), true);
                    if (c.answer2) second->writable = tarnkellib::CheckWritable(c.path.c_str(), true);
                },
                r);
            calls = p4.Calls();
        }
        ASSERT_EQ(c.answer2 ? 2u : 1u, r.Seen().size());
        EXPECT_EQ((c.path + WriteProtectedText).substr(0, 4095), r.Seen()[0].text);
        if (c.answer2) {
            EXPECT_TRUE(first->writable) << "No made it writable";
            EXPECT_EQ((c.path + ReplaceText).substr(0, 4095), r.Seen()[1].text);
        }
        EXPECT_EQ(c.want, c.answer2 ? second->writable : first->writable);
        if (std::string(c.answer1) == "Yes") {
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ(std::vector<std::string>({"p4", "edit", c.path}), calls[0].argv) << "the whole path";
        }
    }
    TheLongFile = NULL;
}

}  // namespace
