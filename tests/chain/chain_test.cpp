// A game session that crashes, end to end, through real processes: the game
// stand-in starts the helper, registers, logs and crashes; the helper dumps
// it, asks for a description and uploads dump, description and log to the
// local receiver. What the receiver got is kept for Debian's 7z to check.
#include <windows.h>

#include <string>
#include <vector>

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
    explicit ChainCase(const char* name) : UploadSample("chain-samples", name) {
        EXPECT_TRUE(CreateDirectoryA(Logs().c_str(), NULL));
    }
    std::string Logs() const { return Dir() + "logs\\"; }
    std::string GameLog() const { return Dir() + "Morvatil.log"; }
    // A file of the session that the archive must hold under its bare name.
    void Expect(const std::string& relative) { UploadSample::Expect(std::wstring(relative.begin(), relative.end())); }
};

std::string UrlPath(const char* name) {
    return std::string("/chain/") + name + "-" + std::to_string(GetCurrentProcessId());
}

// The one archive the receiver got for `urlPath`.
std::string TheUpload(const std::string& urlPath) {
    const std::vector<std::string> bodies = crashreporttest::StoredBodies(urlPath);
    EXPECT_EQ(1u, bodies.size()) << "uploads to " << urlPath;
    std::string body;
    if (!bodies.empty()) {
        EXPECT_TRUE(ReadFileBytes(bodies[0], &body));
    }
    return body;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(Chain, ACrashedGameUploadsItsDumpDescriptionAndLog) {
    ChainCase c("crash");
    const std::string url = UrlPath("crash");
    crashmode::HelperSession session("--url=http://127.0.0.1" + url + " --log=" + crashmode::Quoted(c.GameLog()) +
                                         " register strings log-connect log-path log-lines=50 crash",
                                     c.Dir());
    ASSERT_TRUE(session.started()) << session.error();
    session.Go();
    EXPECT_EQ(3u, session.WaitGame()) << "the game ends after its dump was written";
    std::vector<SeenWindow> seen;
    EXPECT_EQ(0u, session.FinishHelper(&seen));

    // The apology and the description; an upload taken with 200 says nothing more.
    EXPECT_EQ((std::vector<std::string>{"Morvatil Crashed!", "Morvatil Crashed!"}), crashmode::Captions(seen));

    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    ASSERT_EQ(1u, dumps.size());
    EXPECT_TRUE(crashmode::IsDumpName(dumps[0], "Morvatil-1.2.3.4-")) << dumps[0];
    std::string description;
    EXPECT_TRUE(ReadFileBytes(c.Logs() + dumps[0] + ".txt", &description));
    EXPECT_EQ(crashmode::kDescription, description);
    EXPECT_FALSE(Exists(c.Logs() + dumps[0] + ".response"));

    c.Expect("logs\\" + dumps[0]);
    c.Expect("logs\\" + dumps[0] + ".txt");
    c.Expect("Morvatil.log");
    c.Keep(TheUpload(url));
}

TEST(Chain, TwoDumpsBeforeTheGameEndsUploadTheSecond) {
    ChainCase c("twodumps");
    const std::string url = UrlPath("twodumps");
    const std::string firstDone = "MorvatilChain-first-" + std::to_string(GetCurrentProcessId());
    const std::string goOn = "MorvatilChain-go-" + std::to_string(GetCurrentProcessId());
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
    CloseHandle(firstDoneEvent);
    CloseHandle(goOnEvent);
    ASSERT_EQ(1u, first.size());

    const std::vector<std::string> dumps = crashmode::DumpFiles(c.Logs());
    ASSERT_EQ(2u, dumps.size());
    const std::string second = dumps[0] == first[0] ? dumps[1] : dumps[0];
    EXPECT_TRUE(Exists(c.Logs() + second + ".txt")) << "the description goes beside the last dump";
    EXPECT_FALSE(Exists(c.Logs() + first[0] + ".txt"));
    std::string log;
    EXPECT_TRUE(ReadFileBytes(c.GameLog(), &log));
    EXPECT_EQ("firstsecond", log);

    c.Expect("logs\\" + second);
    c.Expect("logs\\" + second + ".txt");
    c.Expect("Morvatil.log");
    c.Keep(TheUpload(url));
}

}  // namespace
