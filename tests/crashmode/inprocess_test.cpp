// The crash-server mode run in the test process, with Morvatil.exe as its
// game, so that the crash globals can be read where the mode leaves them.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "archivetest.h"
#include "crashglobals.h"
#include "crashserver/crashclient.h"
#include "crashservermode.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "modes.h"
#include "responder.h"

using testsupport::SeenWindow;

namespace {

std::string GameExe() {
    return testsupport::ExeDir() + "Morvatil.exe";
}

std::string UniqueName(const char* what) {
    return std::string("MorvatilInProcess-") + what + "-" + std::to_string(GetCurrentProcessId());
}

// Runs the mode in this process for `pid`, answering on a thread of its own
// whatever it shows meanwhile (after a dump, the crash report's boxes).
int RunMode(const std::string& pid, std::vector<SeenWindow>* seen) {
    // The report packs its archive as the helper does after its start-up.
    archivetest::PrepareArchiveLibrary();
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::thread answerer([&] { crashmode::AnswerUntil(done, GetCurrentProcessId(), 120000, seen); });
    const int code = CrashServerMode(pid.c_str(), GameExe().c_str());
    SetEvent(done);
    answerer.join();
    CloseHandle(done);
    return code;
}

}  // namespace

TEST(CrashGlobals, HoldTheLastDumpAfterTwoRequestsAndKeepWhatTheGameLeftOut) {
    const std::string dir = testsupport::MakeTempDir("inprocess");
    ASSERT_TRUE(CreateDirectoryA((dir + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    const std::string log = dir + "game.log";
    const std::string firstDone = UniqueName("first-done");
    const std::string goOn = UniqueName("go-on");
    HANDLE firstDoneEvent = CreateEventA(NULL, TRUE, FALSE, firstDone.c_str());
    HANDLE goOnEvent = CreateEventA(NULL, TRUE, FALSE, goOn.c_str());

    // The second SetClientStrings sends a new URL and no log path.
    PROCESS_INFORMATION game;
    ASSERT_TRUE(testsupport::StartProcess(
        "\"" + GameExe() + "\" --url=http://127.0.0.1/first --log=\"" + log +
            "\" register strings log-connect log-path log-text=one dump signal=" + firstDone + " wait=" + goOn +
            " --url=http://127.0.0.1/second --log= strings dump log-text=two",
        &game, dir.c_str()));

    // The first dump is the one file in logs once the game says it is done.
    std::string firstDump;
    std::thread watcher([&] {
        HANDLE waits[2] = {firstDoneEvent, game.hProcess};
        if (WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0) {
            const std::vector<std::string> dumps = crashmode::DumpFiles(dir + "logs\\");
            if (dumps.size() == 1) firstDump = dumps[0];
        }
        SetEvent(goOnEvent);
    });

    std::vector<SeenWindow> seen;
    EXPECT_EQ(0, RunMode(std::to_string(game.dwProcessId), &seen));
    EXPECT_EQ(0u, testsupport::WaitExitCode(game.hProcess, 30000));
    watcher.join();

    const std::vector<std::string> dumps = crashmode::DumpFiles(dir + "logs\\");
    ASSERT_EQ(2u, dumps.size()) << ::testing::PrintToString(dumps);
    ASSERT_FALSE(firstDump.empty());
    const std::string secondDump = dumps[0] == firstDump ? dumps[1] : dumps[0];
    EXPECT_TRUE(Crashed);
    EXPECT_EQ(L"logs\\" + crashtest::Widen(secondDump), DumpFilePath);
    EXPECT_EQ("http://127.0.0.1/second", DumpUploadUrl);
    EXPECT_EQ(log, DumpLogPath) << "a log path left out keeps the one sent before";
    std::string text;
    EXPECT_TRUE(testsupport::ReadFileBytes(log, &text));
    EXPECT_EQ("onetwo", text);
    EXPECT_TRUE(crashmode::OnlyCrashReportWindows(seen)) << ::testing::PrintToString(crashmode::Captions(seen));

    CloseHandle(game.hThread);
    CloseHandle(game.hProcess);
    CloseHandle(firstDoneEvent);
    CloseHandle(goOnEvent);
}

TEST(CrashGlobals, ADumpCallbackAfterTheSessionLeavesThemToTheReport) {
    const std::string dir = testsupport::MakeTempDir("lateclient");
    ASSERT_TRUE(CreateDirectoryA((dir + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    // A game that has ended already: the session is over as soon as it begins.
    PROCESS_INFORMATION game;
    ASSERT_TRUE(testsupport::StartProcess("\"" + GameExe() + "\"", &game, dir.c_str()));
    ASSERT_EQ(0u, testsupport::WaitExitCode(game.hProcess, 30000));

    std::vector<SeenWindow> seen;
    EXPECT_EQ(0, RunMode(std::to_string(game.dwProcessId), &seen));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(crashmode::Captions(seen));

    CrashClient late(NULL, game.dwProcessId, 0, 1, 1, 1, CrashClient::CustomInfo{0, 0});
    late.SetUploadUrl("http://127.0.0.1/late");
    late.SetLogPath("late.log");
    const std::wstring path = L"logs\\late.dmp";
    DumpCallback(NULL, &late, &path);
    EXPECT_FALSE(Crashed);
    EXPECT_EQ(L"", DumpFilePath);
    EXPECT_EQ("", DumpUploadUrl);
    EXPECT_EQ("", DumpLogPath);

    CloseHandle(game.hThread);
    CloseHandle(game.hProcess);
}

// Each session starts with nothing recorded and takes its own game's crash,
// also when the mode runs more than once in one process.
TEST(CrashGlobals, EachSessionInOneProcessHasItsOwnCrash) {
    struct Case {
        const char* items;
        bool crashes;
    };
    const Case cases[] = {
        {"--url= register crash", true},
        {"--url= register", false},
        {"--url= register crash", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        const std::string dir = crashmode::SessionDir("sessions");
        ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
        PROCESS_INFORMATION game;
        ASSERT_TRUE(testsupport::StartProcess("\"" + GameExe() + "\" " + c.items, &game, dir.c_str()));
        std::vector<SeenWindow> seen;
        EXPECT_EQ(0, RunMode(std::to_string(game.dwProcessId), &seen));
        testsupport::WaitExitCode(game.hProcess, 30000);
        CloseHandle(game.hThread);
        CloseHandle(game.hProcess);

        EXPECT_EQ(c.crashes, Crashed);
        EXPECT_EQ(c.crashes, !seen.empty()) << ::testing::PrintToString(crashmode::Captions(seen));
        const std::vector<std::string> dumps = crashmode::DumpFiles(dir + "logs\\");
        EXPECT_EQ(c.crashes ? 1u : 0u, dumps.size());
        const std::wstring expected = c.crashes && dumps.size() == 1 ? L"logs\\" + crashtest::Widen(dumps[0]) : L"";
        EXPECT_EQ(expected, DumpFilePath);
    }
}
