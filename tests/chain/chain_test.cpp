// A game session that crashes, end to end, through real processes: the game
// stand-in starts the helper, registers, logs and crashes; the helper dumps
// it, asks for a description and uploads dump, description and log to the
// local receiver. What the receiver got is kept for Debian's 7z to check.
#include <windows.h>

#include <string>
#include <vector>

#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "reportrun.h"
#include "responder.h"

using testsupport::ReadFileBytes;
using testsupport::SeenWindow;

namespace {

// One session's directory under build/chain-samples, holding its "logs" and
// the game's log; what the receiver got is kept beside it for Debian's 7z.
class ChainCase : public crashreporttest::UploadSample {
public:
    // The constructor creates the session's "logs" directory; if creating it fails (for example
    // because the directory is already there), the test records a failure and carries on.
    explicit ChainCase(const char* name) : UploadSample("chain-samples", name) {
        EXPECT_TRUE(CreateDirectoryA(Logs().c_str(), NULL));
    }
    std::string Logs() const { return Dir() + "logs\\"; }
    std::string GameLog() const { return Dir() + "Morvatil.log"; }
    // A file of the session that the archive must hold under its bare name.
    void Expect(const std::string& relative) { UploadSample::Expect(std::wstring(relative.begin(), relative.end())); }
};

// Builds the receiver path for one test, made unique to this test process by its id; for example,
// "crash" in process 4242 gives "/chain/crash-4242".
std::string UrlPath(const char* name) {
    return std::string("/chain/") + name + "-" + std::to_string(GetCurrentProcessId());
}

// The one archive the receiver got for `urlPath`.
std::string TheUpload(const std::string& urlPath) {
    // Exactly one stored body is expected. With none, the empty string is returned so that Keep
    // still runs; with more than one, only the first is read.
    const std::vector<std::string> bodies = crashreporttest::StoredBodies(urlPath);
    EXPECT_EQ(1u, bodies.size()) << "uploads to " << urlPath;
    std::string body;
    if (!bodies.empty()) {
        EXPECT_TRUE(ReadFileBytes(bodies[0], &body));
    }
    return body;
}

// Any attributes at all count, so a directory of that name also counts as existing.
bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Chain, ACrashedGameUploadsItsDumpDescriptionAndLog) {
    ChainCase c("crash");
    const std::string url = UrlPath("crash");
    // The helper is sent to the receiver on the loopback address under this test's own path. The
    // game's log is written into the session directory, where Expect later looks for it as
    // Morvatil.log.
    crashmode::HelperSession session("--url=http://127.0.0.1" + url + " --log=" + crashmode::Quoted(c.GameLog()) +
                                         " register strings log-connect log-path log-lines=50 crash",
                                     c.Dir());
    // The test stops here if the processes could not be started, and reports the session's own
    // error text.
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    // The game is waited out first, then the helper; FinishHelper returns the helper's exit code
    // and fills `seen` with the windows it showed.
    EXPECT_EQ(3u, session.WaitGame()) << "the game ends after its dump was written";
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));

    // The apology and the description; an upload taken with 200 says nothing more.
    EXPECT_EQ((std::vector<std::string>{"Morvatil Crashed!", "Morvatil Crashed!"}), crashmode::Captions(seen));

    // Exactly one dump must be in "logs", and its name must begin with the prefix passed to
    // IsDumpName.
    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    ASSERT_EQ(1u, dumps.size());
    EXPECT_TRUE(crashmode::IsDumpName(dumps[0], "Morvatil-1.2.3.4-")) << dumps[0];
    std::string description;
    // The description is written beside the dump as "<dump>.txt" and must equal
    // crashmode::kDescription byte for byte.
    EXPECT_TRUE(ReadFileBytes(c.Logs() + dumps[0] + ".txt", &description));
    EXPECT_EQ(crashmode::kDescription, description);
    EXPECT_FALSE(Exists(c.Logs() + dumps[0] + ".response"));

    // Each path passed to Expect is relative to the session directory.
    c.Expect("logs\\" + dumps[0]);
    c.Expect("logs\\" + dumps[0] + ".txt");
    c.Expect("Morvatil.log");
    c.Keep(TheUpload(url));
}

TEST(Chain, TwoDumpsBeforeTheGameEndsUploadTheSecond) {
    ChainCase c("twodumps");
    const std::string url = UrlPath("twodumps");
    // Both event names carry this process's id, so concurrent runs in other processes never share
    // them.
    const std::string firstDone = "MorvatilChain-first-" + std::to_string(GetCurrentProcessId());
    const std::string goOn = "MorvatilChain-go-" + std::to_string(GetCurrentProcessId());
    // The events are manual-reset and start unsignalled: a set event stays set, so the game may
    // signal before this test begins to wait.
    HANDLE firstDoneEvent = CreateEventA(NULL, TRUE, FALSE, firstDone.c_str());
    HANDLE goOnEvent = CreateEventA(NULL, TRUE, FALSE, goOn.c_str());
    crashmode::HelperSession session("--url=http://127.0.0.1" + url + " --log=" + crashmode::Quoted(c.GameLog()) +
                                         " register strings log-connect log-path log-text=first dump signal=" +
                                         firstDone + " wait=" + goOn + " log-text=second crash",
                                     c.Dir());
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();

    // The first dump is the only one there when the game says it is done.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(firstDoneEvent, 60000));
    const std::vector<std::string> first = crashmode::DumpFiles(c.Logs());
    SetEvent(goOnEvent);
    EXPECT_EQ(3u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    // The handles are closed before the ASSERT below, which could otherwise return early and leak
    // them.
    CloseHandle(firstDoneEvent);
    CloseHandle(goOnEvent);
    ASSERT_EQ(1u, first.size());

    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    ASSERT_EQ(2u, dumps.size());
    // Nothing depends on the order DumpFiles returns: whichever name differs from the first dump
    // is taken as the second.
    const std::string second = dumps[0] == first[0] ? dumps[1] : dumps[0];
    EXPECT_TRUE(Exists(c.Logs() + second + ".txt")) << "the description goes beside the last dump";
    EXPECT_FALSE(Exists(c.Logs() + first[0] + ".txt"));
    std::string log;
    EXPECT_TRUE(ReadFileBytes(c.GameLog(), &log));
    // Both log texts appear in order, with nothing between them.
    EXPECT_EQ("firstsecond", log);

    c.Expect("logs\\" + second);
    c.Expect("logs\\" + second + ".txt");
    c.Expect("Morvatil.log");
    c.Keep(TheUpload(url));
}

// Another local process on the game's helper pipe: it registers, names an
// upload URL and a log of its own, and has a dump of itself written, as the
// crash server allows any process. Its report lines.
std::vector<std::string> OtherProcessDumps(const ChainCase& c, DWORD gamePid, const std::string& url) {
    // The other process gets the game's process id as its pipe option, so it reaches the same
    // helper; its output lines are returned for the caller to search.
    return crashmode::RunOtherGame("--pipe=" + std::to_string(gamePid) + " --url=http://127.0.0.1" + url +
                                       " --log=" + crashmode::Quoted(c.Dir() + "other.log") + " register strings dump",
                                   c.Dir());
}

// Gives event names the same per-process uniqueness as UrlPath; for example, "game-dumped" in
// process 4242 gives "MorvatilChain-game-dumped-4242".
std::string EventName(const char* what) {
    return std::string("MorvatilChain-") + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Chain, AnotherProcesssDumpRaisesNoReportWhenTheGameEndsWell) {
    ChainCase c("other_only");
    const std::string url = UrlPath("other_only");
    const std::string otherUrl = UrlPath("other_only-other");
    const std::string goOn = EventName("other-only-go");
    HANDLE goOnEvent = CreateEventA(NULL, TRUE, FALSE, goOn.c_str());
    crashmode::HelperSession session("--url=http://127.0.0.1" + url + " --log=" + crashmode::Quoted(c.GameLog()) +
                                         " register strings log-connect log-path log-text=played wait=" + goOn,
                                     c.Dir());
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();

    // The game is still alive here, held on goOn, while the other process connects and has its
    // dump written.
    const std::vector<std::string> other = OtherProcessDumps(c, session.gamePid(), otherUrl);
    // find returns 0 only when the "dump " line begins with "dump ok"; a missing line or any other
    // text gives a different value and fails.
    EXPECT_EQ(0u, crashtest::LineStartingWith(other, "dump ").find("dump ok")) << ::testing::PrintToString(other);
    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    EXPECT_EQ(1u, dumps.size()) << "the other process's dump is written as any other";
    SetEvent(goOnEvent);
    EXPECT_EQ(0u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    CloseHandle(goOnEvent);

    // No window appears at all: neither the apology nor the description box.
    EXPECT_TRUE(seen.empty()) << "no report: " << ::testing::PrintToString(crashmode::Captions(seen));
    for (const std::string& dump : dumps) EXPECT_FALSE(Exists(c.Logs() + dump + ".txt"));
    // Neither receiver path received anything.
    EXPECT_TRUE(crashreporttest::StoredBodies(url).empty());
    EXPECT_TRUE(crashreporttest::StoredBodies(otherUrl).empty());
    std::string log;
    EXPECT_TRUE(ReadFileBytes(c.GameLog(), &log));
    EXPECT_EQ("played", log);
}

TEST(Chain, AnotherProcesssLaterDumpLeavesTheReportToTheGamesDump) {
    ChainCase c("other_after_game");
    const std::string url = UrlPath("other_after_game");
    const std::string otherUrl = UrlPath("other_after_game-other");
    const std::string dumped = EventName("game-dumped");
    const std::string goOn = EventName("other-after-go");
    HANDLE dumpedEvent = CreateEventA(NULL, TRUE, FALSE, dumped.c_str());
    HANDLE goOnEvent = CreateEventA(NULL, TRUE, FALSE, goOn.c_str());
    crashmode::HelperSession session("--url=http://127.0.0.1" + url + " --log=" + crashmode::Quoted(c.GameLog()) +
                                         " register strings log-connect log-path log-lines=20 dump signal=" + dumped +
                                         " wait=" + goOn,
                                     c.Dir());
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();

    // The game has already written its own dump before the other process starts, so the game's
    // dump is the one listed here.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dumpedEvent, 60000));
    const std::vector<std::string> gameDumps = crashmode::DumpFiles(c.Logs());
    const std::vector<std::string> other = OtherProcessDumps(c, session.gamePid(), otherUrl);
    EXPECT_EQ(0u, crashtest::LineStartingWith(other, "dump ").find("dump ok")) << ::testing::PrintToString(other);
    SetEvent(goOnEvent);
    EXPECT_EQ(0u, session.WaitGame());
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));
    CloseHandle(dumpedEvent);
    CloseHandle(goOnEvent);
    // This check comes after the handles are closed, for the same early-return reason as in the
    // test above.
    ASSERT_EQ(1u, gameDumps.size());

    // The game's report, as if the other process had not been there.
    EXPECT_EQ((std::vector<std::string>{"Morvatil Crashed!", "Morvatil Crashed!"}), crashmode::Captions(seen));
    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    ASSERT_EQ(2u, dumps.size());
    // As before, the other process's dump is whichever name is not the game's.
    const std::string otherDump = dumps[0] == gameDumps[0] ? dumps[1] : dumps[0];
    EXPECT_TRUE(Exists(c.Logs() + gameDumps[0] + ".txt"));
    // Only the game's dump gets a description beside it.
    EXPECT_FALSE(Exists(c.Logs() + otherDump + ".txt"));
    EXPECT_TRUE(crashreporttest::StoredBodies(otherUrl).empty());

    c.Expect("logs\\" + gameDumps[0]);
    c.Expect("logs\\" + gameDumps[0] + ".txt");
    c.Expect("Morvatil.log");
    c.Keep(TheUpload(url));
}

}  // namespace
