// The helper pipe seen from a game: registration, client strings, and every
// way a game can get the protocol wrong. After each departure the same game
// still registers, hands over its strings and has a dump written; nothing it
// did leaves a record behind once it has ended.
#include <windows.h>

#include <string>
#include <vector>

#include "gamesession.h"
#include "gtest/gtest.h"

using namespace crashtest;

namespace {

// The game hands over these two strings, and the dump checks compare them exactly, so a record's
// stored text is asserted by equality.
const char kUrl[] = "http://crash.example/upload";
const char kLog[] = "C:\\Morvatil\\logs\\game.log";

// The whole line is compared, so a change in any field fails every case. The server field carries
// this process's id, as the server answers from inside the test process.
std::string RegisteredLine() {
    return "register ok server=" + std::to_string(GetCurrentProcessId()) + " access=2,100002,100000";
}

// Ends the session: the game is gone, every record it left was cleaned up
// after an exit callback, and the server holds none.
void ExpectCleanedUp(Session& s, size_t records) {
    // The wait for exit callbacks is asserted first, so the counts below are read only after the
    // callbacks have had up to 10 s to arrive.
    ASSERT_TRUE(s.recorder.WaitForExits(records, 10000)) << "exit callbacks: " << s.recorder.Exits().size();
    EXPECT_EQ(records, s.recorder.Exits().size());
    // Polled rather than read once: the count is rechecked until it reaches zero or 10 s pass.
    EXPECT_TRUE(WaitUntil([&] { return s.server->ClientCount() == 0; }, 10000))
        << "records left: " << s.server->ClientCount();
}

struct ProtocolCase {
    const char* name;
    const char* items;                    // what the game gets wrong
    std::vector<std::string> lines;       // the game's report of it
    size_t connects;                      // connect callbacks it leads to
    // The value excludes the record of the normal registration that follows every case; the test
    // adds that one itself.
    int records;                          // records it leaves while the game runs; -1: it depends
                                          // on whether the server saw the request before the game left
};

// Lets gtest show a failing case by its name instead of its bytes.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.name;
}

class ProtocolEdge : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolEdge, ServerAnswersAsSpecifiedAndKeepsServing) {
    const ProtocolCase& c = GetParam();
    // The faulty step runs with a 5 s wait, then --normal switches the same game back to correct
    // behaviour for register, strings and dump with a 20 s wait. For EmptyMessage this is
    // "--wait-ms=5000 raw=0 --normal --wait-ms=20000 --url=... --log=... register strings dump".
    const std::string items = std::string("--wait-ms=5000 ") + c.items + " --normal --wait-ms=20000 --url=" + kUrl +
                              " --log=" + kLog + " register strings dump";
    Session s(items);
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();

    // The report holds the case's own lines plus three from the normal tail. For example,
    // StringsForAnUnknownPid expects 2 + 3 = 5 lines.
    ASSERT_EQ(c.lines.size() + 3, report.size()) << "report:\n" << ::testing::PrintToString(report);
    for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(0u, report[i].find(c.lines[i])) << "line " << i << ": " << report[i];
    EXPECT_EQ(RegisteredLine(), report[c.lines.size()]);
    EXPECT_EQ("strings answer=01000000", report[c.lines.size() + 1]);
    EXPECT_EQ(0u, report[c.lines.size() + 2].find("dump ok")) << report[c.lines.size() + 2];

    // The extra connect callback comes from the normal registration.
    EXPECT_EQ(c.connects + 1, s.recorder.Connects().size());
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_FALSE(dumps.empty());
    // The last dump is the one from the normal tail; earlier dumps may come from the faulty step.
    const DumpCall& last = dumps.back();
    ASSERT_TRUE(last.hasPath);
    MiniDump dump;
    EXPECT_TRUE(dump.Load(last.path)) << Narrow(last.path);
    // With no record left by the faulty step, the only record is the normal one, and it received
    // the strings.
    if (c.records == 0) {
        EXPECT_EQ(kUrl, last.url);
        EXPECT_EQ(kLog, last.log);
    } else if (c.records > 0) {
        // The strings went to the game's older record; the dump came
        // through the newer one.
        EXPECT_FALSE(last.hasUrl);
        EXPECT_FALSE(last.hasLog);
    }
    // For StringsForAnUnknownPid, records is 1 and gives 2. With -1, a dump that carries the URL
    // means the close left no record, giving 1; otherwise 2.
    const size_t records = c.records >= 0 ? c.records + 1 : (last.hasUrl ? 1 : 2);
    ExpectCleanedUp(s, records);
}

// Every case ends with the normal tail, so each one also checks that the server keeps serving
// after the departure.
const ProtocolCase kProtocolCases[] = {
    {"EmptyMessage", "raw=0", {"raw none"}, 0, 0},
    {"OneByte", "raw=1", {"raw none"}, 0, 0},
    {"OneByteShort", "raw=1067", {"raw none"}, 0, 0},
    {"OneByteLong", "raw=1069", {"raw none"}, 0, 0},
    {"FourKilobytes", "raw=4096", {"raw none"}, 0, 0},
    {"UnknownTag", "raw=1068:3", {"raw none"}, 0, 0},
    {"TagZero", "raw=1068:0", {"raw none"}, 0, 0},
    {"ReplyTagFromAGame", "raw=1068:2", {"raw none"}, 0, 0},
    {"ZeroProcessId", "--zero=id register", {"register refused"}, 0, 0},
    {"ZeroThreadIdAddress", "--zero=thread register", {"register refused"}, 0, 0},
    {"ZeroExceptionPointersAddress", "--zero=except register", {"register refused"}, 0, 0},
    {"ZeroAssertionAddress", "--zero=assert register", {"register refused"}, 0, 0},
    {"ProcessThatCannotBeOpened", "--register-id=0x7ffffffc register", {"register refused"}, 0, 0},
    {"StringsBeforeRegistration", "strings", {"strings none"}, 0, 0},
    {"StringsForAnUnknownPid", "register --id=4 strings", {"register ok", "strings none"}, 1, 1},
    {"CloseWithoutWriting", "close", {"close ok"}, 0, 0},
    {"CloseAfterTheRequest", "close-after-request", {"close-after-request ok"}, 0, -1},
    {"NoAcknowledgement", "--ack=none register", {"register ok"}, 0, 1},
    {"OversizedAcknowledgement", "--ack=1069 register", {"register ok"}, 0, 1},
    {"EmptyAcknowledgement", "--ack=0 register", {"register ok"}, 1, 1},
    {"ShortAcknowledgement", "--ack=4 register", {"register ok"}, 1, 1},
    {"EntryCountZero", "--entry-count=0 register", {"register ok"}, 1, 1},
    {"EntryCountAllOnes", "--entry-count=0xffffffff register dump", {"register ok", "dump ok"}, 1, 1},
    {"AddressesPointNowhere", "--nowhere register dump", {"register ok", "dump none"}, 1, 1},
};

// The case name becomes the test name, so names must be unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolEdge, ::testing::ValuesIn(kProtocolCases),
                         [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

}  // namespace

TEST(HelperPipe, RegisteringTwiceGivesTwoRecordsAndStringsGoToTheOlder) {
    // --use picks which of the two records the next dump goes through. The first dump runs with
    // --no-exception, so the game survives to ask for the second.
    Session s(std::string("--url=") + kUrl + " --log=" + kLog +
              " register register strings --use=1 --no-exception dump --use=0 dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    // The five lines are two registers, one strings answer and two dumps.
    ASSERT_EQ(5u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(RegisteredLine(), report[0]);
    EXPECT_EQ(RegisteredLine(), report[1]);
    EXPECT_EQ("strings answer=01000000", report[2]);

    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(2u, dumps.size());
    // dumps[0] came through the newer record, which never received the strings.
    EXPECT_FALSE(dumps[0].hasUrl) << "newer record: " << dumps[0].url;
    EXPECT_FALSE(dumps[0].hasLog);
    EXPECT_EQ(kUrl, dumps[1].url);
    EXPECT_EQ(kLog, dumps[1].log);
    // Each dump must get its own file, so the second does not replace the first.
    EXPECT_NE(dumps[0].path, dumps[1].path);
    EXPECT_EQ(2u, s.recorder.Connects().size());
    ExpectCleanedUp(s, 2);
}

TEST(HelperPipe, TextsUpTo511BytesAreStoredLongerOnesLeaveTheirFieldAndStillGetTheAnswer) {
    // Each strings step changes both fields, and the dump that follows shows what was kept. The
    // 512- and 600-byte texts each leave the earlier value in place.
    Session s(
        "--url=first --log=firstlog register strings "
        "--url-fill=511 --log-fill=512 strings --no-exception dump "
        "--url-fill=600 --log-fill=0 strings dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    // The report indexes are: 0 register, 1 and 2 strings, 3 dump, 4 strings, 5 dump.
    ASSERT_EQ(6u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("strings answer=01000000", report[1]);
    EXPECT_EQ("strings answer=01000000", report[2]);
    EXPECT_EQ("strings answer=01000000", report[4]);

    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(2u, dumps.size());
    EXPECT_EQ(std::string(511, 'u'), dumps[0].url);
    EXPECT_EQ("firstlog", dumps[0].log) << "a 512-byte text leaves the field as it was";
    EXPECT_EQ(std::string(511, 'u'), dumps[1].url) << "a 600-byte text leaves the field as it was";
    EXPECT_FALSE(dumps[1].hasLog) << "an empty text is stored and reads as none";
    // Only one registration was made, so only one record is expected.
    ExpectCleanedUp(s, 1);
}

TEST(HelperPipe, NoConnectCallbackSetStillRegisters) {
    ServerOptions options;
    // Registration must not depend on a connect callback being set.
    options.connectCallback = false;
    Session s("register --no-exception dump", options);
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(RegisteredLine(), report[0]);
    EXPECT_EQ(0u, report[1].find("dump ok")) << report[1];
    ExpectCleanedUp(s, 1);
}
