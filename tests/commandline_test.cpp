/*
 * Checks SplitCommandLine case by case, checks that RunCommandLine exits with 1 on a
 * whitespace-only line without showing a box, and runs MorvatilHelper.exe with command lines it
 * must refuse, answering its usage box through Responder. Split copies the text into a
 * zero-terminated buffer because the splitter takes a writable char*, then also requires every
 * argv slot past argc to be null.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "commandline.h"
#include "gtest/gtest.h"
#include "responder.h"

using namespace testsupport;

namespace {

std::vector<std::string> Split(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    char* argv[kMaxArguments];
    int argc = SplitCommandLine(copy.data(), argv);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
    for (int i = argc; i < kMaxArguments; ++i) EXPECT_EQ(nullptr, argv[i]) << "slot " << i;
    return out;
}

TEST(SplitCommandLine, Cases) {
    struct Case {
        const char* in;
        std::vector<std::string> want;
    };
    // An empty line gives one empty argument, but whitespace alone gives none. Quotes are removed
    // only when an argument is quoted whole, a line of twelve words keeps only the first ten, and
    // bytes above 0x7F pass through unchanged.
    const Case cases[] = {
        {"", {""}},
        {" \t\r\n\v\f ", {}},
        {"-update", {"-update"}},
        {"  lead  and   trail  ", {"lead", "and", "trail"}},
        {"-crashserver 1234 \"C:\\Program Files\\Game\\Morvatil.exe\"",
         {"-crashserver", "1234", "C:\\Program Files\\Game\\Morvatil.exe"}},
        {"ab\"c d\"e", {"ab\"c d\"e"}},
        {"\"a b\"c", {"\"a b\"c"}},
        {"\"a b", {"\"a b"}},
        {"\"\"", {""}},
        {"\"x\" \"y z\"", {"x", "y z"}},
        {"a\"b\" c", {"a\"b\"", "c"}},
        {"\"a\"b\" c\"", {"\"a\"b\" c\""}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"\x80\xA0\xFF \xE4\xF6\xFC", {"\x80\xA0\xFF", "\xE4\xF6\xFC"}},
        {"C:\\Spi\xE9le\\\xA0x.7z", {"C:\\Spi\xE9le\\\xA0x.7z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("command line [") + c.in + "]");
        EXPECT_EQ(c.want, Split(c.in));
    }
}

TEST(RunCommandLine, WhiteSpaceOnlyExitsOneWithoutMessage) {
    Responder r;
    r.Press("Morvatil", "OK").Start();
    int code = -1;
    // Running on its own thread with a 10-second limit means a box that is never answered cannot
    // hang the test.
    ASSERT_TRUE(RunOnThread([&] { code = RunCommandLine(" \t "); }, 10000));
    EXPECT_EQ(1, code);
    // Wait returning false means no "Morvatil" box appeared within one second.
    EXPECT_FALSE(r.Wait(1000)) << "no box may be shown";
}

// The real program under Wine, with its usage box answered by the responder.
TEST(MorvatilHelperExe, ShowsTheUsageBoxAndExitsOne) {
    // The last line puts "-update" after the tenth argument, where the splitter drops it, so only
    // the usage box can follow.
    const char* commandLines[] = {"", "-CrashServer 1 x", "-crashserver 1", "-update", "-update a b",
                                  "1 2 3 4 5 6 7 8 9 10 -update x"};
    for (const char* args : commandLines) {
        SCOPED_TRACE(std::string("arguments [") + args + "]");
        PROCESS_INFORMATION pi;
        std::string line = "\"" + ExeDir() + "MorvatilHelper.exe\"";
        if (*args) line += std::string(" ") + args;
        ASSERT_TRUE(StartProcess(line, &pi));
        Responder r(pi.dwProcessId);
        r.Press("Morvatil", "OK").Start();
        bool answered = r.Wait();
        // A code of 0xFFFFFFFF is treated as the process still running after 15 seconds; it is
        // ended with code 99 so that no process is left behind.
        DWORD code = WaitExitCode(pi.hProcess, 15000);
        if (code == 0xFFFFFFFFu) TerminateProcess(pi.hProcess, 99);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        // The asserts come after the handles are closed, so a failure cannot leak them.
        ASSERT_TRUE(answered) << r.Error();
        EXPECT_EQ("I'm just a simple helper application.  Please run Morvatil.exe for the game!", r.Seen()[0].text);
        EXPECT_EQ((std::vector<std::string>{"OK"}), r.Seen()[0].buttons);
        EXPECT_EQ(1u, code);
    }
}

}  // namespace
