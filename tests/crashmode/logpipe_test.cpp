// The log pipe end to end: Morvatil.exe starts its helper and streams its log
// through it into its log file, and the test reads the file afterwards.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "gamefacts.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "responder.h"

using crashmode::Captions;
using crashmode::Quoted;
using crashmode::SessionDir;
using crashmode::HelperSession;
using crashmode::InTextMode;
using testsupport::SeenWindow;

namespace {

// Where the first byte of two texts differs, for failure messages.
size_t FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

struct Outcome {
    DWORD game = 0xFFFFFFFFu;
    DWORD helper = 0xFFFFFFFFu;
    std::vector<SeenWindow> seen;
    std::vector<std::string> report;
};

// One session in `dir`: the game runs `items` after it has started its helper.
Outcome RunSession(const std::string& items, const std::string& dir) {
    Outcome out;
    HelperSession session(items, dir);
    EXPECT_TRUE(session.started()) << session.error();
    if (!session.started()) return out;
    session.Go();
    out.game = session.WaitGame();
    out.helper = session.FinishHelper(&out.seen);
    out.report = session.Report();
    return out;
}

}  // namespace

TEST(LogPipe, TextReachesTheLogFileByteForByteWithEachLfAsCrLf) {
    const std::string dir = SessionDir("logpipe");
    const std::string log = dir + "game.log";
    // The log is appended to: an earlier session's text stays in front.
    ASSERT_TRUE(testsupport::WriteFileBytes(log, "earlier session\r\n"));
    const char tail[] = "the-last-words-before-the-game-ends";

    // A first message without text names nothing; the next names the file.
    Outcome out = RunSession("--log=" + Quoted(log) +
                                 " --line-size=100 register strings log-connect log-empty log-path"
                                 " log-lines=10000 log-big log-text=" + tail,
                             dir);

    EXPECT_EQ(0u, out.game);
    EXPECT_EQ(0u, out.helper);
    EXPECT_TRUE(out.seen.empty()) << ::testing::PrintToString(Captions(out.seen));
    EXPECT_NE(std::string(), crashtest::LineStartingWith(out.report, "log-lines sent=10000"))
        << ::testing::PrintToString(out.report);

    std::string expected = "earlier session\r\n";
    for (unsigned i = 0; i < 10000; ++i) expected += InTextMode(game::LogLine(i, 100));
    expected += InTextMode(game::BigLogText());
    expected += tail;
    std::string got;
    ASSERT_TRUE(testsupport::ReadFileBytes(log, &got));
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << "first difference at byte " << FirstDifference(expected, got);
}

// The helper is held still while the game sends its last messages and ends:
// when the helper goes on, the game's end and whatever it sent are all there
// at once, and the game's end comes first.
struct HeldCase {
    const char* name;
    const char* before;  // items before the helper is held
    const char* onDisk;  // the log once the helper is idle; NULL: hold once the log pipe is there
    const char* during;  // items while it is held
    const char* content;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldHelper : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldHelper, WhatTheGameSentBeforeItEndedIsAllInTheLog) {
    const HeldCase& c = GetParam();
    const std::string dir = SessionDir("logheld");
    const std::string log = dir + "game.log";
    const std::string sent = "MorvatilModeTest-sent-" + std::to_string(GetCurrentProcessId());
    const std::string last = "MorvatilModeTest-last-" + std::to_string(GetCurrentProcessId());
    HANDLE sentEvent = CreateEventA(NULL, TRUE, FALSE, sent.c_str());
    HANDLE lastEvent = CreateEventA(NULL, TRUE, FALSE, last.c_str());
    HelperSession session("--log=" + Quoted(log) + " register " + c.before + " signal=" + sent + " wait=" + last +
                              " " + c.during,
                          dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sentEvent, 30000));
    std::string text;
    if (c.onDisk) {
        // The helper flushes only when it is idle: once the text is on disk,
        // it waits for the game with the next read in flight.
        ASSERT_TRUE(crashtest::WaitUntil(
            [&] { return testsupport::ReadFileBytes(log, &text) && text == c.onDisk; }, 30000))
            << text;
    } else {
        const std::wstring pipe = L"\\\\.\\pipe\\MorvatilLogPipe-" + std::to_wstring(session.gamePid());
        ASSERT_TRUE(crashtest::WaitUntil([&] { return WaitNamedPipeW(pipe.c_str(), 0) != FALSE; }, 30000));
    }
    {
        crashmode::ProcessHeld held(session.helperPid());
        ASSERT_LT(0u, held.threads());
        SetEvent(lastEvent);
        EXPECT_EQ(0u, session.WaitGame());
    }
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(Captions(seen));
    EXPECT_TRUE(testsupport::ReadFileBytes(log, &text));
    EXPECT_EQ(c.content, text) << ::testing::PrintToString(session.Report());
    CloseHandle(sentEvent);
    CloseHandle(lastEvent);
}

const HeldCase kHeldCases[] = {
    // The last text completes the read that the helper has in flight.
    {"TheLastTextCompletesTheReadInFlight", "log-connect log-path log-text=first", "first", "log-text=last",
     "firstlast"},
    // The game connects, names its log and logs, all before the helper sees it connect.
    {"TheWholeLogComesBeforeTheHelperSawTheConnection", "", nullptr, "log-connect log-path log-text=everything",
     "everything"},
    {"AnEmptyPipeMessageDoesNotEndTheDrain", "log-connect log-path log-text=first", "first",
     "log-nothing log-text=after", "firstafter"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeldHelper, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

struct LogCase {
    const char* name;
    const char* logName;  // in the session's directory
    const char* items;    // after the game's registration
    bool fileWritten;
    const char* content;
    const char* assertion;  // the check the helper reports, if any
};

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

class LogPipeCase : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogPipeCase, HelperAppendsWhatTheMessagesCarry) {
    const LogCase& c = GetParam();
    const std::string dir = SessionDir("logcase");
    const std::string log = dir + c.logName;
    Outcome out = RunSession("--log=" + Quoted(log) + " register strings " + c.items, dir);

    EXPECT_EQ(0u, out.game);
    EXPECT_EQ(0u, out.helper) << "the helper ends with the game";
    std::string got;
    EXPECT_EQ(c.fileWritten, testsupport::ReadFileBytes(log, &got));
    EXPECT_EQ(c.content, got);
    if (c.assertion) {
        ASSERT_EQ(2u, out.seen.size()) << ::testing::PrintToString(Captions(out.seen));
        EXPECT_EQ("Assert!", out.seen[0].caption);
        EXPECT_NE(std::string::npos, out.seen[0].text.find(c.assertion)) << out.seen[0].text;
        EXPECT_EQ("Ignore Assert", out.seen[1].caption);
    } else {
        EXPECT_TRUE(out.seen.empty()) << ::testing::PrintToString(Captions(out.seen));
    }
}

const LogCase kLogCases[] = {
    {"AMessageWithoutTextAppendsNothing", "game.log", "log-connect log-path log-text=a log-empty log-text=b", true,
     "ab", nullptr},
    // The count says 100 bytes and 11 arrive: they are all there is.
    {"AShortMessageIsReportedAndWhatArrivedIsAppended", "game.log",
     "log-connect log-path log-text=before log-short log-text=after", true, "beforeshort text\r\nafter",
     "BytesRead == (sizeof(len) + len)"},
    {"AMessageLongerThanAnyLogMessageIsDroppedWhole", "game.log",
     "log-connect log-path log-text=before log-oversized log-text=after", true, "beforeafter", nullptr},
    {"AGameThatClosesItsEndEarlyKeepsWhatItSent", "game.log",
     "log-connect log-path log-text=kept log-close log-text=unsent sleep=300", true, "kept", nullptr},
    {"AGameThatNeverConnectsLeavesNoLog", "game.log", "sleep=300", false, "", nullptr},
    {"ALogFileThatCannotBeOpenedDropsTheText", "missing\\game.log", "log-connect log-path log-text=dropped", false,
     "", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogPipeCase, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// A process that is not the game gets nothing of the log pipe: before the
// game connects it is disconnected unread and the pipe waits for the game;
// while the game is connected, the pipe's one instance is the game's.
TEST(LogPipe, AClientThatIsNotTheGameIsTurnedAwayAndTheGameStillLogsWholly) {
    const std::string dir = SessionDir("logforeign");
    const std::string log = dir + "game.log";
    const std::string forged = dir + "forged.log";
    const std::string id = std::to_string(GetCurrentProcessId());
    const std::string connect = "MorvatilModeTest-connect-" + id;
    const std::string connected = "MorvatilModeTest-connected-" + id;
    const std::string finish = "MorvatilModeTest-finish-" + id;
    HANDLE connectEvent = CreateEventA(NULL, TRUE, FALSE, connect.c_str());
    HANDLE connectedEvent = CreateEventA(NULL, TRUE, FALSE, connected.c_str());
    HANDLE finishEvent = CreateEventA(NULL, TRUE, FALSE, finish.c_str());
    HelperSession session("--log=" + Quoted(log) + " register strings wait=" + connect +
                              " log-connect log-path log-text=first signal=" + connected + " wait=" + finish +
                              " log-text=second",
                          dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    const std::string other = "--pipe=" + std::to_string(session.gamePid()) + " --log=" + Quoted(forged);
    const std::string items = " log-connect log-path log-text=forged";

    // The helper may still be making its log pipe: the first waits for it.
    const std::vector<std::string> before = crashmode::RunOtherGame(other + " --wait-ms=20000" + items, dir);
    EXPECT_EQ("log-connect ok", crashtest::LineStartingWith(before, "log-connect"))
        << ::testing::PrintToString(before);
    SetEvent(connectEvent);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(connectedEvent, 30000)) << ::testing::PrintToString(session.Report());
    const std::vector<std::string> during = crashmode::RunOtherGame(other + " --wait-ms=2000" + items, dir);
    EXPECT_EQ("log-connect none error=231", crashtest::LineStartingWith(during, "log-connect"))
        << ::testing::PrintToString(during);
    SetEvent(finishEvent);

    EXPECT_EQ(0u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(Captions(seen));
    std::string text;
    EXPECT_TRUE(testsupport::ReadFileBytes(log, &text)) << ::testing::PrintToString(session.Report());
    EXPECT_EQ("firstsecond", text);
    EXPECT_FALSE(testsupport::ReadFileBytes(forged, &text)) << "the other process named a log: " << text;
    CloseHandle(connectEvent);
    CloseHandle(connectedEvent);
    CloseHandle(finishEvent);
}

// After the game has ended, a process it left holding its end of the log
// pipe writes on without end: the drain stops within its bound, and what the
// game itself sent is in the log whole, before anything of the other's.
TEST(LogPipe, AWriterThatOutlivesTheGameIsCutOffAfterTheGamesOwnText) {
    const std::string dir = SessionDir("logheir");
    const std::string log = dir + "game.log";
    const char last[] = "the-games-last-words";
    HelperSession session("--log=" + Quoted(log) + " --line-size=100 register strings log-connect log-path" +
                              " log-lines=300 log-text=" + last + " log-heir=100",
                          dir);
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    EXPECT_EQ(0u, session.WaitGame());
    const DWORD gameEnded = GetTickCount();
    std::vector<SeenWindow> seen;
    const DWORD helperCode = session.FinishHelper(&seen, 90000);
    const DWORD took = GetTickCount() - gameEnded;

    DWORD heirPid = 0;
    const std::string started = crashtest::LineStartingWith(session.Report(), "log-heir");
    EXPECT_EQ(1, sscanf(started.c_str(), "log-heir pid=%lu", &heirPid)) << started;
    if (HANDLE heir = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, heirPid)) {
        TerminateProcess(heir, 1);
        WaitForSingleObject(heir, 10000);
        CloseHandle(heir);
    }

    EXPECT_EQ(0u, helperCode);
    EXPECT_LT(took, 30000u) << "the helper drained the log pipe for as long as something wrote";
    EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(Captions(seen));
    std::string expected;
    for (unsigned i = 0; i < 300; ++i) expected += InTextMode(game::LogLine(i, 100));
    expected += last;
    std::string text;
    ASSERT_TRUE(testsupport::ReadFileBytes(log, &text));
    ASSERT_LE(expected.size(), text.size());
    EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0)
        << "first difference at byte " << FirstDifference(expected, text);
    std::string heirs;
    while (heirs.size() < text.size() - expected.size()) heirs += "heir\r\n";
    EXPECT_EQ(heirs, text.substr(expected.size())) << "whole messages of the other writer after the game's";
}

TEST(LogPipe, ALogPathInTheAnsiCodePageNamesItsFile) {
    ASSERT_EQ(1252u, GetACP()) << "the path below is written in code page 1252";
    const std::string dir = SessionDir("logansi");
    // "journal-été.log", as the game has it in its code page.
    Outcome out = RunSession("--log=" + Quoted(dir + "journal-\xE9t\xE9.log") +
                                 " register log-connect log-path log-text=accents",
                             dir);
    EXPECT_EQ(0u, out.helper);
    std::wstring path;
    for (char c : dir) path += static_cast<wchar_t>(static_cast<unsigned char>(c));
    path += L"journal-\u00e9t\u00e9.log";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << "error " << GetLastError();
    char text[16] = "";
    DWORD read = 0;
    ReadFile(file, text, sizeof text, &read, NULL);
    CloseHandle(file);
    EXPECT_EQ("accents", std::string(text, read));
}
