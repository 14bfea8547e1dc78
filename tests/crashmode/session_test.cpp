// The helper's life in crash-server mode: the dumps of a real crash, how it
// ends with its game, and how it starts or declines to.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crashserver/dumpwriter.h"
#include "gamefacts.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "responder.h"

using crashmode::Captions;
using crashmode::Quoted;
using crashmode::SessionDir;
using crashmode::DumpFiles;
using crashmode::HelperSession;
using crashmode::IsDumpName;
using crashmode::OnlyCrashReportWindows;
using testsupport::SeenWindow;

namespace {

std::string GameExe() {
    return testsupport::ExeDir() + "Morvatil.exe";
}

}  // namespace

struct DumpCase {
    const char* name;
    const char* gameExe;  // in the build's bin directory
    bool gameInADirectoryWithASpace;
    const char* prefix;
    const char* assertion;  // what the helper reports at its start, if anything
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpNaming : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpNaming, ARealCrashIsDumpedIntoLogsOfTheCurrentDirectoryUnderTheGamesVersion) {
    const DumpCase& c = GetParam();
    std::string exe = testsupport::ExeDir() + c.gameExe;
    if (c.gameInADirectoryWithASpace) {
        // The game passes its own path to the helper beside it.
        const std::string install = testsupport::MakeTempDir("install") + "Morvatil Game\\";
        ASSERT_TRUE(CreateDirectoryA(install.c_str(), NULL));
        ASSERT_TRUE(CopyFileA(exe.c_str(), (install + "Morvatil.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileA((testsupport::ExeDir() + "MorvatilHelper.exe").c_str(),
                              (install + "MorvatilHelper.exe").c_str(), FALSE));
        exe = install + "Morvatil.exe";
    }
    const std::string dir = SessionDir("dumpnaming");
    const std::string log = dir + "game.log";
    HelperSession session("--log=" + Quoted(log) + " register strings log-connect log-path log-text=before-the-crash crash",
                          dir, exe);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();

    EXPECT_EQ(game::kCrashedCode, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    EXPECT_EQ("crash dumped code=c0000005", crashtest::LineStartingWith(session.Report(), "crash"))
        << ::testing::PrintToString(session.Report());

    const std::vector<std::string> dumps = DumpFiles(dir + "logs\\");
    ASSERT_EQ(1u, dumps.size()) << ::testing::PrintToString(dumps);
    EXPECT_TRUE(IsDumpName(dumps[0], c.prefix)) << dumps[0];
    crashtest::MiniDump dump;
    ASSERT_TRUE(dump.Load(crashtest::Widen(dir + "logs\\" + dumps[0])));
    const crashtest::MiniDump::Stream* exception = dump.Find(ExceptionStream);
    ASSERT_NE(nullptr, exception) << "the crash is in the dump";
    MINIDUMP_EXCEPTION_STREAM e;
    ASSERT_GE(exception->size, sizeof e);
    memcpy(&e, dump.Data(*exception).data(), sizeof e);
    EXPECT_EQ(0xC0000005u, e.ExceptionRecord.ExceptionCode);

    std::string text;
    EXPECT_TRUE(testsupport::ReadFileBytes(log, &text));
    EXPECT_EQ("before-the-crash", text);

    // After the game has ended, the crash report may ask the player; that
    // is all the helper shows, besides what its start reported.
    if (c.assertion) {
        ASSERT_LE(2u, seen.size()) << ::testing::PrintToString(Captions(seen));
        EXPECT_EQ("Assert!", seen[0].caption);
        EXPECT_NE(std::string::npos, seen[0].text.find(c.assertion)) << seen[0].text;
        seen.erase(seen.begin(), seen.begin() + 2);
    }
    EXPECT_TRUE(OnlyCrashReportWindows(seen)) << ::testing::PrintToString(Captions(seen));
}

const DumpCase kDumpCases[] = {
    {"Versioned", "Morvatil.exe", false, "Morvatil-1.2.3.4-", nullptr},
    {"WithoutAVersionBlock", "MorvatilUnversioned.exe", false, "Morvatil-0.1.2805.0-",
     " verify( GetFileVersionInfo(ProcessFilename,0,versize,verdata) )"},
    {"GameInADirectoryWithASpace", "Morvatil.exe", true, "Morvatil-1.2.3.4-", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, DumpNaming, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(HelperSession, EndsWithAGameThatExitsWithoutCrashing) {
    const std::string dir = SessionDir("noexit");
    HelperSession session("--url=http://127.0.0.1/upload --log=" + Quoted(dir + "game.log") +
                              " register strings log-connect log-path log-text=bye",
                          dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    EXPECT_EQ(0u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen, 30000));
    EXPECT_TRUE(seen.empty()) << "no dump, no report: " << ::testing::PrintToString(Captions(seen));
    EXPECT_TRUE(DumpFiles(dir + "logs\\").empty());
}

struct KillCase {
    const char* name;
    const char* dumpType;
    const char* end;  // how the game asks for its dump and is ended
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class GameKilledInItsDump : public ::testing::TestWithParam<KillCase> {};

// A game that dies without waiting for its dump, or is ended by a watchdog
// while its dump is written: the helper ends too, with the game's log, and
// what it leaves in the logs directory is whole dumps alone, each of them
// reported; a dump it could not finish is gone. Whether the dump was still
// written is a race the game chose to run.
TEST_P(GameKilledInItsDump, LeavesOnlyWholeDumpsBehind) {
    const KillCase& c = GetParam();
    const std::string dir = SessionDir("killed");
    HelperSession session(std::string("--dump-type=") + c.dumpType + " --log=" + Quoted(dir + "game.log") +
                              " register strings log-connect log-path log-text=x " + c.end,
                          dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    EXPECT_EQ(game::kKilledCode, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen, 60000));
    EXPECT_TRUE(OnlyCrashReportWindows(seen)) << ::testing::PrintToString(Captions(seen));
    // A reported dump whose twin was left out says so in the log.
    const bool reported = !seen.empty();
    std::string text;
    EXPECT_TRUE(testsupport::ReadFileBytes(dir + "game.log", &text));
    EXPECT_TRUE(text == "x" || (reported && text.find("x\r\n[MorvatilHelper: the full-memory dump") == 0)) << text;

    const std::vector<std::string> dumps = DumpFiles(dir + "logs\\");
    for (const std::string& name : dumps) {
        HANDLE file = CreateFileA((dir + "logs\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                  0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << name;
        EXPECT_TRUE(IsWholeMinidump(file)) << name << " is not a whole minidump";
        CloseHandle(file);
    }
    // A whole dump of the crash is the crash's report; a twin goes only with
    // its dump.
    for (const std::string& name : dumps) {
        const size_t twin = name.rfind("-full.dmp");
        if (twin != std::string::npos)
            EXPECT_NE(dumps.end(), std::find(dumps.begin(), dumps.end(), name.substr(0, twin) + ".dmp")) << name;
        else
            EXPECT_TRUE(reported) << name << " was left without a report";
    }
}

const KillCase kKillCases[] = {
    {"DiesWithoutWaiting", "0", "kill"},
    {"Normal20ms", "0", "dump-kill=20"},
    {"Normal300ms", "0", "dump-kill=300"},
    {"FullMemory20ms", "2", "dump-kill=20"},
    {"FullMemory300ms", "2", "dump-kill=300"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GameKilledInItsDump, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// A helper ended from outside (a task manager) while it writes a dump leaves
// none of what it was writing: a dump file is marked to be removed on close
// until it has been found whole. The normal dump, whole and kept before its
// twin was tried, stays.
TEST(HelperSession, AHelperEndedWhileItWritesADumpLeavesNoneOfItBehind) {
    const std::string dir = SessionDir("helperended");
    // Wine writes a full-memory dump of this much memory for many seconds.
    HelperSession session("--dump-type=2 --wait-ms=120000 hold-mb=160 register dump", dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    // The twin is being written once its file is there.
    std::string twin;
    ASSERT_TRUE(crashtest::WaitUntil(
        [&] {
            for (const std::string& name : DumpFiles(dir + "logs\\"))
                if (name.size() > 9 && name.compare(name.size() - 9, 9, "-full.dmp") == 0) twin = name;
            return !twin.empty();
        },
        60000))
        << ::testing::PrintToString(session.Report());
    ASSERT_TRUE(TerminateProcess(session.helper(), 1));
    std::vector<SeenWindow> seen;
    EXPECT_EQ(1u, session.FinishHelper(&seen, 30000));

    const std::string normal = twin.substr(0, twin.size() - 9) + ".dmp";
    EXPECT_EQ(std::vector<std::string>{normal}, crashtest::ListFiles(dir + "logs\\"));
    HANDLE file = CreateFileA((dir + "logs\\" + normal).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_TRUE(IsWholeMinidump(file));
    CloseHandle(file);
}

TEST(HelperSession, ASecondHelperForTheSameGameExitsSilentlyAndTheFirstServesOn) {
    const std::string dir = SessionDir("second");
    const std::string log = dir + "game.log";
    HelperSession session("--log=" + Quoted(log) + " register strings log-connect log-path log-text=served",
                          dir);
    ASSERT_TRUE(session.started()) << session.error();

    // A box would hold the second helper until answered; it must not come.
    std::vector<SeenWindow> secondSeen;
    EXPECT_EQ(0u, crashmode::RunHelper("-crashserver " + std::to_string(session.gamePid()) + " " + Quoted(GameExe()),
                                       dir, &secondSeen, 30000));
    EXPECT_TRUE(secondSeen.empty()) << ::testing::PrintToString(Captions(secondSeen));

    session.Go();
    EXPECT_EQ(0u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen, 30000));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(Captions(seen));
    EXPECT_EQ("register ok", crashtest::LineStartingWith(session.Report(), "register").substr(0, 11));
    std::string text;
    EXPECT_TRUE(testsupport::ReadFileBytes(log, &text));
    EXPECT_EQ("served", text);
}

TEST(HelperSession, AnyOtherStartFailureSaysSoAndExits) {
    const std::string dir = SessionDir("startfail");
    const std::string release = "MorvatilModeTest-release-" + std::to_string(GetCurrentProcessId());
    HANDLE releaseEvent = CreateEventA(NULL, TRUE, FALSE, release.c_str());
    ASSERT_NE(nullptr, releaseEvent);
    PROCESS_INFORMATION game;
    ASSERT_TRUE(testsupport::StartProcess(Quoted(GameExe()) + " wait=" + release, &game, dir.c_str()));

    // A pipe of another kind holds the helper pipe's name: creating the
    // helper pipe is refused, and not because the pipe is busy.
    const std::wstring name = L"\\\\.\\pipe\\MorvatilHelperPipe-" + std::to_wstring(game.dwProcessId);
    HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 2, 64, 64, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter) << GetLastError();

    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, crashmode::RunHelper("-crashserver " + std::to_string(game.dwProcessId) + " " + Quoted(GameExe()),
                                       dir, &seen, 30000));
    ASSERT_EQ(1u, seen.size()) << ::testing::PrintToString(Captions(seen));
    EXPECT_EQ("MorvatilHelper", seen[0].caption);
    EXPECT_EQ("Unable to start MorvatilHelper", seen[0].text);
    EXPECT_EQ(std::vector<std::string>{"OK"}, seen[0].buttons);

    CloseHandle(squatter);
    SetEvent(releaseEvent);
    EXPECT_EQ(0u, testsupport::WaitExitCode(game.hProcess, 30000));
    CloseHandle(game.hThread);
    CloseHandle(game.hProcess);
    CloseHandle(releaseEvent);
}

TEST(HelperSession, WithoutAGameToWaitForTheSessionEndsAtOnce) {
    struct Case {
        const char* pid;
        const char* assertion;
    };
    const Case cases[] = {
        {"0", nullptr},
        {"no-number", nullptr},  // atoi gives 0
        // No process has this id: opening it fails, and the check says so.
        {"-16", "Process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        const std::string dir = SessionDir("nogame");
        std::vector<SeenWindow> seen;
        EXPECT_EQ(0u, crashmode::RunHelper(std::string("-crashserver ") + c.pid + " " + Quoted(GameExe()), dir, &seen,
                                           30000));
        if (c.assertion) {
            ASSERT_EQ(2u, seen.size()) << ::testing::PrintToString(Captions(seen));
            EXPECT_EQ("Assert!", seen[0].caption);
            EXPECT_NE(std::string::npos, seen[0].text.find(std::string("\n") + c.assertion + "\n")) << seen[0].text;
            // The mode's checks name the program's main source.
            EXPECT_EQ(0u, seen[0].text.find("project/morvatil/morvatilhelper.cpp(")) << seen[0].text;
        } else {
            EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(Captions(seen));
        }
    }
}
