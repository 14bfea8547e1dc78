// Dump requests from a real game process, written by Wine's dbghelp and read
// back here through the minidump's stream directory.
#include <windows.h>
#include <dbghelp.h>

#include <regex>
#include <string>
#include <vector>

#include "crashserver/crashrecords.h"
#include "crashserver/dumpwriter.h"
#include "gamefacts.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "responder.h"

using namespace crashtest;

namespace {

// Its presence in the raw dump bytes is what tells a full-memory dump from a normal one in the
// tests below.
const char kMarker[] = MORVATIL_FULL_MEMORY_MARKER;

// The game's assertion record: all zero unless one of its assertions failed.
std::string GameAssertionBytes(bool asserted) {
    // Zeroed first so that padding compares equal, then filled by the game's own helper when an
    // assertion was raised; the bytes are compared one for one with the dump's stream.
    AssertionRecord a;
    memset(&a, 0, sizeof a);
    if (asserted) game::FillAssertion(&a);
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// Reads the decimal after "thread=" in the game's report line, so "dump ok thread=4242" gives
// 4242; a line without the field gives 0, which the caller rejects as a thread id.
DWORD ReportedThread(const std::string& dumpLine) {
    size_t at = dumpLine.find("thread=");
    return at == std::string::npos ? 0 : strtoul(dumpLine.c_str() + at + 7, NULL, 10);
}

// Both user streams, at their types and sizes, with the game's assertion
// record and all-zero request information (pointers of another process).
void ExpectUserStreams(const MiniDump& dump, bool asserted = false) {
    // An ASSERT in this void helper returns only from the helper, so after a missing stream the
    // calling test runs on and reports its own failures too.
    const MiniDump::Stream* info = dump.Find(RequestInfoStreamType);
    ASSERT_NE(nullptr, info) << "request-information stream";
    EXPECT_EQ(12u, info->size);
    EXPECT_EQ(std::string(12, '\0'), dump.Data(*info));
    const MiniDump::Stream* assertion = dump.Find(AssertionStreamType);
    ASSERT_NE(nullptr, assertion) << "assertion stream";
    EXPECT_EQ(776u, assertion->size);
    // The byte comparison also requires the record to match the expected 776 bytes exactly.
    EXPECT_EQ(GameAssertionBytes(asserted), dump.Data(*assertion));
}

// Empty text is not decimal; "123" is, while "12a" and "-1" are not.
bool IsDecimal(const std::wstring& text) {
    return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

// Narrows, then keeps what follows the last backslash; a path without one is returned whole.
std::string FileName(const std::wstring& path) {
    std::string narrow = Narrow(path);
    return narrow.substr(narrow.find_last_of('\\') + 1);
}

}  // namespace

TEST(DumpRequest, DumpCarriesUserStreamsAndTheCrashAndTheCallbackGetsPathTextsAndEntries) {
    // The game's options give three entries, a URL and a log path; its "assert" item is why the
    // assertion record is expected filled below.
    Session s("--entries=3 --url=http://crash.example/up --log=C:\\game.log register strings assert dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    const std::string dumpLine = LineStartingWith(report, "dump ");
    ASSERT_EQ(0u, dumpLine.find("dump ok")) << ::testing::PrintToString(report);

    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(1u, dumps.size());
    const DumpCall& call = dumps[0];
    EXPECT_EQ(s.game.pid(), call.pid);
    ASSERT_TRUE(call.hasPath);
    EXPECT_EQ("http://crash.example/up", call.url);
    EXPECT_EQ("C:\\game.log", call.log);

    // Directory, one backslash, prefix, a fresh GUID, ".dmp".
    const std::string path = Narrow(call.path);
    // The path must begin with the session's dump directory.
    EXPECT_EQ(0u, path.find(s.dumpDir)) << path;
    EXPECT_TRUE(std::regex_match(FileName(call.path),
                                 std::regex("Morvatil-1\\.2\\.3\\.4-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}\\.dmp")))
        << path;
    EXPECT_NE(std::string::npos, FileName(call.path).find_first_of("123456789abcdef")) << "a GUID was made";
    // The dump is the only file left in the directory.
    EXPECT_EQ(std::vector<std::string>{FileName(call.path)}, ListFiles(s.dumpDir));

    MiniDump dump;
    ASSERT_TRUE(dump.Load(call.path));
    ExpectUserStreams(dump, true);
    const MiniDump::Stream* exception = dump.Find(ExceptionStream);
    ASSERT_NE(nullptr, exception) << "exception stream";
    MINIDUMP_EXCEPTION_STREAM e;
    // The stream must be at least as large as MINIDUMP_EXCEPTION_STREAM before the structure is
    // copied out of it.
    ASSERT_GE(exception->size, sizeof e);
    memcpy(&e, dump.Data(*exception).data(), sizeof e);
    // The thread in the dump's exception stream must be the one the game named in its report line.
    EXPECT_EQ(ReportedThread(dumpLine), e.ThreadId);
    EXPECT_NE(0u, e.ThreadId);
    EXPECT_EQ(game::kCrashCode, e.ExceptionRecord.ExceptionCode);

    // The game's three entries, then "ptime" with the record's age.
    ASSERT_EQ(4u, call.entries.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(L"key" + std::to_wstring(i), call.entries[i].first);
        EXPECT_EQ(L"value" + std::to_wstring(i), call.entries[i].second);
    }
    EXPECT_EQ(L"ptime", call.entries[3].first);
    EXPECT_TRUE(IsDecimal(call.entries[3].second)) << Narrow(call.entries[3].second);
}

TEST(DumpRequest, WithoutExceptionPointersTheDumpHasNoExceptionStream) {
    Session s("register --no-exception dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(0u, LineStartingWith(report, "dump ").find("dump ok")) << ::testing::PrintToString(report);
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(1u, dumps.size());
    MiniDump dump;
    ASSERT_TRUE(dump.Load(dumps[0].path));
    ExpectUserStreams(dump);
    EXPECT_EQ(nullptr, dump.Find(ExceptionStream));
    // Without a "strings" item the callback has no URL.
    EXPECT_FALSE(dumps[0].hasUrl) << "no strings were sent";
}

TEST(DumpRequest, FullMemoryAddsATwinThatCarriesTheGamesMemory) {
    Session s("--dump-type=2 register dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(0u, LineStartingWith(report, "dump ").find("dump ok")) << ::testing::PrintToString(report);
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(1u, dumps.size());
    const std::wstring& path = dumps[0].path;
    // The twin's name replaces ".dmp" with "-full.dmp", so "X.dmp" becomes "X-full.dmp"; the list
    // expects the twin first.
    ASSERT_EQ(L".dmp", path.substr(path.size() - 4));
    const std::wstring fullPath = path.substr(0, path.size() - 4) + L"-full.dmp";
    EXPECT_EQ((std::vector<std::string>{FileName(fullPath), FileName(path)}), ListFiles(s.dumpDir));

    MiniDump normal, full;
    ASSERT_TRUE(normal.Load(path));
    ASSERT_TRUE(full.Load(fullPath));
    ExpectUserStreams(normal);
    ExpectUserStreams(full);
    EXPECT_NE(nullptr, normal.Find(ExceptionStream));
    EXPECT_NE(nullptr, full.Find(ExceptionStream));
    // Only the twin has a Memory64List stream and the marker, and it must be more than four times
    // the size of the normal dump.
    EXPECT_EQ(nullptr, normal.Find(Memory64ListStream)) << "the normal dump is written without full memory";
    const MiniDump::Stream* memory = full.Find(Memory64ListStream);
    ASSERT_NE(nullptr, memory);
    EXPECT_NE(std::string::npos, full.bytes().find(kMarker)) << "the game's data is in the full dump";
    EXPECT_EQ(std::string::npos, normal.bytes().find(kMarker));
    EXPECT_GT(full.bytes().size(), 4 * normal.bytes().size());
}

TEST(DumpRequest, TwoRequestsWriteTwoDumpsWithOneEntryArray) {
    Session s("--entries=1 register dump --no-exception dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(0u, LineStartingWith(report, "dump ", 0).find("dump ok")) << ::testing::PrintToString(report);
    ASSERT_EQ(0u, LineStartingWith(report, "dump ", 1).find("dump ok")) << ::testing::PrintToString(report);
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(2u, dumps.size());
    EXPECT_NE(dumps[0].path, dumps[1].path);
    EXPECT_EQ(2u, ListFiles(s.dumpDir).size());
    // Both callbacks report the same entries-array address, since the game registered once.
    EXPECT_EQ(dumps[0].entriesArray, dumps[1].entriesArray);
    ASSERT_EQ(2u, dumps[1].entries.size());
    EXPECT_EQ(L"ptime", dumps[1].entries[1].first);
    // ptime must not decrease from the first dump to the second; stoull throws on a value that is
    // not a number, which fails the test.
    EXPECT_LE(std::stoull(dumps[0].entries[1].second), std::stoull(dumps[1].entries[1].second));
}

TEST(DumpRequest, EntryCountsFromTheGameAreTakenOrCapped) {
    struct Case {
        const char* items;
        size_t entries;  // with "ptime"
    };
    // A count of 0 leaves only "ptime"; the two counts far beyond what the game holds are capped
    // at MaxEntries, plus "ptime".
    const Case cases[] = {
        {"--entry-count=0 register --no-exception dump", 1},
        // The game claims far more than it has: the copy is capped, never
        // written past, and the dump goes on.
        {"--entries=2 --entry-count=0xffffffff register --no-exception dump", CrashClient::MaxEntries + 1},
        {"--entries=2 --entry-count=0x01000000 register --no-exception dump", CrashClient::MaxEntries + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        Session s(c.items);
        ASSERT_TRUE(s.serving);
        std::vector<std::string> report = s.Run();
        ASSERT_EQ(0u, LineStartingWith(report, "dump ").find("dump ok")) << ::testing::PrintToString(report);
        std::vector<DumpCall> dumps = s.recorder.Dumps();
        ASSERT_EQ(1u, dumps.size());
        ASSERT_EQ(c.entries, dumps[0].entries.size());
        EXPECT_EQ(L"ptime", dumps[0].entries.back().first);
        MiniDump dump;
        // The dump file must still load after the capped copy.
        EXPECT_TRUE(dump.Load(dumps[0].path));
    }
}

namespace {

struct DumpCase {
    const char* name;
    const char* items;
    ServerOptions options;
    bool generated;       // the game saw its dump-generated event
    int callbacks;        // dump callbacks
    bool callbackPath;    // the callback had a path
    int files;            // files in the dump directory
    bool filesEmpty;      // those files hold nothing
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

// The directory suffix defaults to empty, the value most cases in the table use.
ServerOptions Options(bool generate, bool callback, bool directory, const wchar_t* suffix = L"") {
    ServerOptions o;
    o.generateDumps = generate;
    o.dumpCallback = callback;
    o.dumpDirectory = directory;
    o.directorySuffix = suffix;
    return o;
}

class DumpOutcome : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpOutcome, GameCallbackAndFilesSeeTheOutcome) {
    const DumpCase& c = GetParam();
    // A failed dump leaves the event unset: the game gives up after a while,
    // long enough for a dump that succeeds on a loaded machine.
    Session s(std::string("--wait-ms=10000 ") + c.items, c.options);
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    const std::string dumpLine = LineStartingWith(report, "dump ");
    // The expected report prefix is "dump ok" when the game saw its event and "dump none"
    // otherwise.
    EXPECT_EQ(0u, dumpLine.find(c.generated ? "dump ok" : "dump none")) << ::testing::PrintToString(report);

    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(static_cast<size_t>(c.callbacks), dumps.size());
    // Whether the callback had a path is checked only when a callback ran.
    if (c.callbacks) {
        EXPECT_EQ(c.callbackPath, dumps[0].hasPath);
    }
    std::vector<std::string> files = ListFiles(s.dumpDir);
    EXPECT_EQ(static_cast<size_t>(c.files), files.size()) << ::testing::PrintToString(files);
    // Every file left behind must be empty or non-empty as the case says.
    for (const std::string& file : files) {
        std::string bytes;
        ASSERT_TRUE(testsupport::ReadFileBytes(s.dumpDir + file, &bytes));
        EXPECT_EQ(c.filesEmpty, bytes.empty()) << file;
    }
    if (c.callbackPath && c.callbacks) {
        MiniDump dump;
        EXPECT_TRUE(dump.Load(dumps[0].path)) << Narrow(dumps[0].path);
        // The file name must start right after the directory and suffix: a 20-character dump
        // directory with suffix "\\" puts "Morvatil-" at 21.
        EXPECT_EQ(s.dumpDir.size() + std::wstring(c.options.directorySuffix).size(),
                  Narrow(dumps[0].path).find("Morvatil-"));
    }
}

// Columns after the options: event seen, callbacks, callback had a path, file count, files empty.
// No case sets the last column, so every file counted must hold bytes.
const DumpCase kDumpCases[] = {
    {"DumpsOff", "register dump", Options(false, true, true), true, 1, false, 0, false},
    {"DumpsOffWithoutDirectory", "register dump", Options(false, true, false), true, 1, false, 0, false},
    {"NoCallback", "register dump", Options(true, false, true), true, 0, false, 1, false},
    {"NoDumpDirectory", "register dump", Options(true, true, false), false, 0, false, 0, false},
    {"MissingDirectory", "register dump", Options(true, true, true, L"\\missing"), false, 0, false, 0, false},
    {"DirectoryEndingInABackslash", "register dump", Options(true, true, true, L"\\"), true, 1, true, 1, false},
    {"ThreadIdUnreadable", "--nowhere=thread register dump", Options(true, true, true), false, 0, false, 0, false},
    {"ExceptionPointersUnreadable", "--nowhere=except register dump", Options(true, true, true), false, 0, false, 0,
     false},
    // A dump that failed leaves no file behind, not even an empty one.
    {"AssertionRecordUnreadable", "--nowhere=assert register dump", Options(true, true, true), false, 0, false, 0,
     false},
    {"FullTwinWithAssertionRecordUnreadable", "--dump-type=2 --nowhere=assert register dump",
     Options(true, true, true), false, 0, false, 0, false},
    {"EntriesUnreadable", "--entries=2 --nowhere=entries register dump", Options(true, true, true), true, 1, true, 1,
     false},
};

// Each test is named after its case, so the table's names have to be valid gtest names.
INSTANTIATE_TEST_SUITE_P(Cases, DumpOutcome, ::testing::ValuesIn(kDumpCases),
                         [](const ::testing::TestParamInfo<DumpCase>& info) { return info.param.name; });

}  // namespace

TEST(DumpRequest, UnreadableEntriesLeavePtimeEmptyAndTheDumpGoesOn) {
    Session s("--entries=2 --nowhere=entries register --no-exception dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(0u, LineStartingWith(report, "dump ").find("dump ok")) << ::testing::PrintToString(report);
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(1u, dumps.size());
    // The game's two entries are still passed on, followed by "ptime" with an empty value.
    ASSERT_EQ(3u, dumps[0].entries.size());
    EXPECT_EQ(L"ptime", dumps[0].entries[2].first);
    EXPECT_EQ(L"", dumps[0].entries[2].second);
}

TEST(DumpRequest, TwoGamesAskingAtOnceBothGetWholeDumps) {
    const std::string go = "MorvatilTest-go-" + std::to_string(GetCurrentProcessId());
    // A manual-reset event named with this process's id starts unset; both games wait on it, so
    // one SetEvent releases them together.
    HANDLE goEvent = CreateEventA(NULL, TRUE, FALSE, go.c_str());
    ASSERT_NE(nullptr, goEvent);
    // Full-memory dumps are slow under Wine and the two are written one after
    // the other, so the second game may wait for both.
    const std::string items = "--dump-type=2 --wait-ms=90000 register wait=" + go + " dump";
    Session first(items), second(items);
    ASSERT_TRUE(first.serving);
    ASSERT_TRUE(second.serving);
    first.game.Resume();
    second.game.Resume();
    // Both are registered and waiting once both servers hold a record.
    ASSERT_TRUE(WaitUntil([&] { return first.server->ClientCount() == 1 && second.server->ClientCount() == 1; },
                          20000));
    SetEvent(goEvent);
    EXPECT_EQ(0u, first.game.WaitExit());
    EXPECT_EQ(0u, second.game.WaitExit());
    CloseHandle(goEvent);
    for (Session* s : {&first, &second}) {
        std::vector<std::string> report = s->game.Report();
        ASSERT_EQ(0u, LineStartingWith(report, "dump ").find("dump ok")) << ::testing::PrintToString(report);
        std::vector<DumpCall> dumps = s->recorder.Dumps();
        ASSERT_EQ(1u, dumps.size());
        const std::wstring& path = dumps[0].path;
        MiniDump normal, full;
        ASSERT_TRUE(normal.Load(path));
        // Each game's normal dump and full twin both load and carry the user streams, and each
        // twin holds the marker.
        ASSERT_TRUE(full.Load(path.substr(0, path.size() - 4) + L"-full.dmp"));
        ExpectUserStreams(normal);
        ExpectUserStreams(full);
        EXPECT_NE(std::string::npos, full.bytes().find(kMarker));
    }
}

namespace {

typedef NTSTATUS(NTAPI* QuerySystemInformationFn)(ULONG, PVOID, ULONG, PULONG);
// Resolved from ntdll's export table, so the replacement reaches the system routine directly
// rather than the patched import.
const QuerySystemInformationFn RealQuerySystemInformation = reinterpret_cast<QuerySystemInformationFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));

// The process to end at dbghelp's next look at the system's process list:
// after it has set up the process's symbols, before it lists its threads.
HANDLE EndAtProcessList = NULL;

// Ends the target process on the first call, waits up to 30 s for it to exit and clears the
// handle, so later calls only pass through; the cleared handle is how the test knows the process
// list was looked at.
NTSTATUS NTAPI EndingProcessList(ULONG type, PVOID out, ULONG size, PULONG returned) {
    if (EndAtProcessList) {
        TerminateProcess(EndAtProcessList, game::kKilledCode);
        WaitForSingleObject(EndAtProcessList, 30000);
        EndAtProcessList = NULL;
    }
    return RealQuerySystemInformation(type, out, size, returned);
}

}  // namespace

// A process that ends while it is dumped fails its dump, and leaves nothing
// of it behind: no file, and none of the symbol set-up that Wine's
// MiniDumpWriteDump made for it and does not undo when it fails (megabytes
// each time, and stale under a later handle of the same value).
TEST(DumpWriterTest, ADumpOfAProcessThatEndsWhileItIsWrittenFailsAndLeavesNothingBehind) {
    // dbghelp.dll is loaded here to reach SymCleanup and to give the patch dbghelp as its module,
    // so the calls that module makes to NtQuerySystemInformation are the ones redirected.
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    ASSERT_NE(nullptr, dbghelp);
    const SymCleanupFn symCleanup =
        reinterpret_cast<SymCleanupFn>(reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymCleanup")));
    ASSERT_NE(nullptr, symCleanup);
    testsupport::ImportPatch patch("ntdll.dll", "NtQuerySystemInformation", reinterpret_cast<void*>(EndingProcessList),
                                   dbghelp);
    ASSERT_TRUE(patch.Applied());

    Game game("sleep=60000");
    ASSERT_TRUE(game.started());
    game.Resume();
    const std::string dir = testsupport::MakeTempDir("ended");
    // The temporary directory's trailing separator is dropped before it is handed to the writer.
    DumpWriter writer(Widen(dir.substr(0, dir.size() - 1)), kPrefix);
    EndAtProcessList = game.process();
    std::wstring path;
    // The write must fail and leave the output path empty.
    EXPECT_FALSE(writer.WriteDump(game.process(), game.pid(), 0, GetCurrentThreadId(), NULL, NULL, 0, false, &path));
    EXPECT_EQ(nullptr, EndAtProcessList) << "the process list was never looked at";
    EXPECT_EQ(game::kKilledCode, game.WaitExit(30000));
    EXPECT_EQ(L"", path);
    EXPECT_EQ(std::vector<std::string>(), ListFiles(dir));
    // The last error is cleared first; SymCleanup failing for the ended process shows that dbghelp
    // kept no symbol set-up for it.
    SetLastError(0);
    EXPECT_FALSE(symCleanup(game.process())) << "dbghelp still held the ended process's symbols";
}
