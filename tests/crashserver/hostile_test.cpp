// Clients that no game should be: damaged crash records, games that die
// while their dump is written, connections that stall, processes that speak
// for another, and registrations without end. After each, the server serves
// a well-behaved game as if nothing had happened.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crashserver/dumpwriter.h"
#include "gamefacts.h"
#include "helperpipe.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "responder.h"

using namespace crashtest;

namespace {

const char kUrl[] = "http://crash.example/upload";
const char kLog[] = "C:\\Morvatil\\logs\\game.log";

// A named manual-reset event that the games of a test open by name.
class NamedEvent {
public:
    explicit NamedEvent(const char* what)
        : name_(std::string("MorvatilTest-") + what + "-" + std::to_string(GetCurrentProcessId())),
          handle_(CreateEventA(NULL, TRUE, FALSE, name_.c_str())) {}
    ~NamedEvent() {
        if (handle_) CloseHandle(handle_);
    }
    const std::string& name() const { return name_; }
    bool Wait(DWORD timeoutMs) const { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }
    void Set() const { SetEvent(handle_); }

private:
    std::string name_;
    HANDLE handle_;
};

std::string OnPipeOf(const Game& game) {
    return "--pipe=" + std::to_string(game.pid()) + " ";
}

DWORD ReportedThread(const std::string& line) {
    const size_t at = line.find("thread=");
    return at == std::string::npos ? 0 : strtoul(line.c_str() + at + 7, NULL, 10);
}

// The exception stream of a dump; false when it has none.
bool ExceptionOf(const MiniDump& dump, MINIDUMP_EXCEPTION_STREAM* e) {
    const MiniDump::Stream* stream = dump.Find(ExceptionStream);
    if (!stream || stream->size < sizeof *e) return false;
    memcpy(e, dump.Data(*stream).data(), sizeof *e);
    return true;
}

// The session's game's last dump: loaded, with both user streams, its
// request information all zero (pointers of another process).
void LoadLastDump(Session& s, MiniDump* dump) {
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    while (!dumps.empty() && dumps.back().pid != s.game.pid()) dumps.pop_back();
    ASSERT_FALSE(dumps.empty());
    ASSERT_TRUE(dumps.back().hasPath);
    ASSERT_TRUE(dump->Load(dumps.back().path)) << Narrow(dumps.back().path);
    const MiniDump::Stream* info = dump->Find(RequestInfoStreamType);
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(std::string(12, '\0'), dump->Data(*info));
    const MiniDump::Stream* assertion = dump->Find(AssertionStreamType);
    ASSERT_NE(nullptr, assertion);
    EXPECT_EQ(776u, assertion->size);
}

// The well-behaved game's part of a test: it registered, handed over its
// strings and got a dump whose exception stream names its crash.
void ExpectServedWell(Session& s, const std::vector<std::string>& report) {
    ASSERT_EQ(0u, LineStartingWith(report, "register ").find("register ok")) << ::testing::PrintToString(report);
    const std::string dumpLine = LineStartingWith(report, "dump ");
    ASSERT_EQ(0u, dumpLine.find("dump ok")) << ::testing::PrintToString(report);
    MiniDump dump;
    LoadLastDump(s, &dump);
    MINIDUMP_EXCEPTION_STREAM e;
    ASSERT_TRUE(ExceptionOf(dump, &e));
    EXPECT_EQ(game::kCrashCode, e.ExceptionRecord.ExceptionCode);
    EXPECT_EQ(ReportedThread(dumpLine), e.ThreadId);
    EXPECT_EQ(0u, e.ExceptionRecord.NumberParameters);
}

// Every file in the dump directory is a whole minidump.
void ExpectOnlyWholeDumps(const Session& s) {
    for (const std::string& file : ListFiles(s.dumpDir)) {
        MiniDump dump;
        EXPECT_TRUE(dump.Load(Widen(s.dumpDir + file))) << file << " is not a whole minidump";
    }
}

struct DamageCase {
    const char* name;
    const char* damage;
    bool exceptionStream;  // the damaged dump keeps one, its count cut to the platform's maximum
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedCrash : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedCrash, IsDumpedFromCheckedCopiesAndTheServerServesOn) {
    const DamageCase& c = GetParam();
    Session s(std::string("--wait-ms=20000 register dump-damaged=") + c.damage + " register dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(4u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("dump-damaged ok", report[1]);

    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(2u, dumps.size());
    MiniDump damaged;
    ASSERT_TRUE(damaged.Load(dumps[0].path));
    MINIDUMP_EXCEPTION_STREAM e;
    ASSERT_EQ(c.exceptionStream, ExceptionOf(damaged, &e));
    if (c.exceptionStream) {
        EXPECT_EQ(game::kCrashCode, e.ExceptionRecord.ExceptionCode);
        EXPECT_EQ(game::kNowhere, e.ExceptionRecord.ExceptionRecord);
        EXPECT_EQ(static_cast<ULONG32>(EXCEPTION_MAXIMUM_PARAMETERS), e.ExceptionRecord.NumberParameters);
        for (ULONG32 i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
            EXPECT_EQ(0x1000u + i, e.ExceptionRecord.ExceptionInformation[i]) << i;
    }
    ExpectServedWell(s, report);
    ExpectOnlyWholeDumps(s);
}

const DamageCase kDamageCases[] = {
    {"SixteenParameters", "params:16", true},
    {"TwoHundredParameters", "params:200", true},
    {"ThousandParameters", "params:1000", true},
    {"PointersUnmapped", "pointers", false},
    {"RecordUnmapped", "record", false},
    {"ContextUnmapped", "context", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedCrash, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace

TEST(DyingGames, GamesKilledWhileTheirDumpIsWrittenFailOnlyTheirOwnDumps) {
    Session s("--wait-ms=20000 register dump");
    ASSERT_TRUE(s.serving);
    // Twenty games on the same server, each ended 0 to 38 ms after asking,
    // one after the other, so that each ends while its own dump is written.
    for (int i = 0; i < 20; ++i) {
        const int afterMs = 2 * i;
        SCOPED_TRACE(afterMs);
        Game dying(OnPipeOf(s.game) + "--wait-ms=20000 register dump-kill=" + std::to_string(afterMs));
        ASSERT_TRUE(dying.started());
        dying.Resume();
        ASSERT_EQ(game::kKilledCode, dying.WaitExit(30000));
        std::vector<std::string> report = dying.Report();
        ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
        ASSERT_EQ(0u, report[0].find("register ok")) << report[0];
    }

    std::vector<std::string> report = s.Run();
    ExpectServedWell(s, report);
    // The server's end waits for the dumps still being written. A dump that
    // failed left nothing: the files are the dumps that were handed on,
    // each whole.
    s.server.reset();
    EXPECT_EQ(s.recorder.Dumps().size(), ListFiles(s.dumpDir).size()) << ::testing::PrintToString(ListFiles(s.dumpDir));
    ExpectOnlyWholeDumps(s);
}

namespace {

class StalledClient : public ::testing::TestWithParam<const char*> {};

TEST_P(StalledClient, IsDisconnectedAfterTheBoundAndTheGameRegistersAndGetsItsDump) {
    const char* step = GetParam();
    NamedEvent stalled("stalled");
    // The game retries the busy pipe for the bound plus a margin, no longer.
    const DWORD waitMs = CrashServer::StepTimeoutMs + 10000;
    Session s("--wait-ms=" + std::to_string(waitMs) + " --url=" + kUrl + " --log=" + kLog + " register strings dump");
    ASSERT_TRUE(s.serving);
    Game staller(OnPipeOf(s.game) + "--wait-ms=10000 stall=" + step + " signal=" + stalled.name() + " sleep=120000");
    ASSERT_TRUE(staller.started());
    staller.Resume();
    ASSERT_TRUE(stalled.Wait(30000)) << ::testing::PrintToString(staller.Report());
    EXPECT_EQ(std::string("stall ") + step + " ok", staller.Report().at(0));

    std::vector<std::string> report = s.Run();
    ASSERT_EQ(3u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("strings answer=01000000", report[1]);
    ASSERT_NO_FATAL_FAILURE(ExpectServedWell(s, report));
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    EXPECT_EQ(kUrl, dumps.back().url);
    EXPECT_EQ(kLog, dumps.back().log);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(staller.process(), 0)) << "the staller held on all along";
}

INSTANTIATE_TEST_SUITE_P(Steps, StalledClient, ::testing::Values("read", "reply", "ack"));

// A process of the prefix that is neither the game nor the helper.
DWORD SystemProcessId() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && !pid; more = Process32Next(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, L"services.exe") == 0) pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    return pid;
}

}  // namespace

TEST(Impostor, CannotRegisterAsAnotherProcessNorSetAnotherGamesStrings) {
    NamedEvent registered("registered"), go("go");
    Session s("--url=" + std::string(kUrl) + " --log=" + kLog + " register strings signal=" + registered.name() +
              " wait=" + go.name() + " dump");
    ASSERT_TRUE(s.serving);
    s.game.Resume();
    ASSERT_TRUE(registered.Wait(30000)) << ::testing::PrintToString(s.game.Report());

    const DWORD system = SystemProcessId();
    ASSERT_NE(0u, system);
    const DWORD claimed[] = {s.game.pid(), GetCurrentProcessId(), system};
    std::string items = OnPipeOf(s.game);
    for (DWORD pid : claimed) items += "--register-id=" + std::to_string(pid) + " register ";
    items += "--id=" + std::to_string(s.game.pid()) + " --url=http://impostor.example/ --log=C:\\secret.txt strings";
    Game impostor(items);
    ASSERT_TRUE(impostor.started());
    impostor.Resume();
    EXPECT_EQ(0u, impostor.WaitExit(30000));
    EXPECT_EQ((std::vector<std::string>{"register refused", "register refused", "register refused", "strings none"}),
              impostor.Report());
    EXPECT_EQ(1u, s.server->ClientCount()) << "the impostor left a record";

    go.Set();
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(5u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("strings answer=01000000", report[1]);
    ExpectServedWell(s, report);
    std::vector<DumpCall> dumps = s.recorder.Dumps();
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(kUrl, dumps[0].url);
    EXPECT_EQ(kLog, dumps[0].log);
}

TEST(Impostor, TheHelperCannotRegisterItself) {
    Session s("register");
    ASSERT_TRUE(s.serving);
    // This process serves the pipe, and speaks on it for itself.
    HANDLE pipe = CreateFileW(HelperPipeName(s.game.pid()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                              OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, NULL, NULL));
    static volatile DWORD record[256];
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
    HelperPipeMessage request;
    request.Tag = HelperPipeMessage::RegisterRequest;
    request.Id = GetCurrentProcessId();
    request.ThreadIdAddress = request.ExceptionPointersAddress = request.AssertionInfoAddress = address;
    HelperPipeMessage reply;
    DWORD read = 0;
    EXPECT_FALSE(TransactNamedPipe(pipe, &request, sizeof request, &reply, sizeof reply, &read, NULL))
        << "a reply of " << read << " bytes";
    CloseHandle(pipe);
    EXPECT_EQ(0u, s.server->ClientCount());

    std::vector<std::string> report = s.Run();
    ASSERT_EQ(1u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(0u, report[0].find("register ok")) << report[0];
}

namespace {

struct Footprint {
    ULONG handles = 0;
    SIZE_T commitBytes = 0;
};

// The handles of this process, counted in the system's list of all handles:
// GetProcessHandleCount answers 0 under Wine.
ULONG HandleCount() {
    struct Entry {
        ULONG ProcessId;
        UCHAR ObjectType;
        UCHAR Flags;
        USHORT Handle;
        PVOID Object;
        ACCESS_MASK GrantedAccess;
    };
    const SYSTEM_INFORMATION_CLASS kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
    std::vector<char> buffer(1 << 20);
    ULONG length = 0;
    NTSTATUS status;
    while ((status = NtQuerySystemInformation(kSystemHandleInformation, buffer.data(),
                                              static_cast<ULONG>(buffer.size()), &length)) ==
               static_cast<NTSTATUS>(0xC0000004) &&  // STATUS_INFO_LENGTH_MISMATCH
           buffer.size() < (64u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0) return 0;
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    const Entry* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG_PTR));
    ULONG ours = 0;
    for (ULONG i = 0; i < count; ++i)
        if (entries[i].ProcessId == GetCurrentProcessId()) ++ours;
    return ours;
}

Footprint Measure() {
    Footprint f;
    f.handles = HandleCount();
    PROCESS_MEMORY_COUNTERS counters;
    ZeroMemory(&counters, sizeof counters);
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) f.commitBytes = counters.PagefileUsage;
    return f;
}

}  // namespace

TEST(RegistrationBound, OneProcessAtItsBoundLeavesTheGameRoomToRegisterAndGetItsDump) {
    NamedEvent full("full"), release("release");
    Session s("--wait-ms=30000 --url=" + std::string(kUrl) + " --log=" + kLog + " register strings dump");
    ASSERT_TRUE(s.serving);
    const size_t bound = CrashServer::MaxClientsPerProcess;
    // As many as the whole server holds: all but its own bound are refused.
    Game hog(OnPipeOf(s.game) + "--wait-ms=60000 register-many=" + std::to_string(CrashServer::MaxClients) +
             " signal=" + full.name() + " wait=" + release.name());
    ASSERT_TRUE(hog.started());
    hog.Resume();
    ASSERT_TRUE(full.Wait(60000)) << ::testing::PrintToString(hog.Report());
    EXPECT_EQ("register-many ok=" + std::to_string(bound) +
                  " refused=" + std::to_string(CrashServer::MaxClients - bound),
              hog.Report().at(0));
    EXPECT_EQ(bound, s.server->ClientCount());

    // The hog holds its records all along.
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(3u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("strings answer=01000000", report[1]);
    ASSERT_NO_FATAL_FAILURE(ExpectServedWell(s, report));
    EXPECT_EQ(kUrl, s.recorder.Dumps().back().url);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hog.process(), 0)) << "the hog held on all along";
    release.Set();
    EXPECT_EQ(0u, hog.WaitExit(30000));
}

TEST(RegistrationBound, RegistrationsPastTheOverallBoundAreRefusedAndCostNothingUntilARecordIsFreed) {
    static_assert(CrashServer::MaxClients % CrashServer::MaxClientsPerProcess == 0, "hogs fill the bound exactly");
    const size_t hogCount = CrashServer::MaxClients / CrashServer::MaxClientsPerProcess;
    const std::string each = std::to_string(CrashServer::MaxClientsPerProcess);
    NamedEvent release("release"), tried("tried"), freed("freed"), done("done");
    Session s("--wait-ms=30000 register signal=" + tried.name() + " wait=" + freed.name() + " register strings dump");
    ASSERT_TRUE(s.serving);
    // Processes that each hold their own bound fill the overall one.
    std::vector<std::unique_ptr<NamedEvent>> full;
    std::vector<std::unique_ptr<Game>> hogs;
    for (size_t i = 0; i < hogCount; ++i) {
        full.emplace_back(new NamedEvent(("full" + std::to_string(i)).c_str()));
        hogs.emplace_back(new Game(OnPipeOf(s.game) + "--wait-ms=60000 register-many=" + each + " signal=" +
                                   full.back()->name() + " wait=" + release.name()));
        ASSERT_TRUE(hogs.back()->started());
        hogs.back()->Resume();
    }
    for (size_t i = 0; i < hogCount; ++i) {
        ASSERT_TRUE(full[i]->Wait(60000)) << ::testing::PrintToString(hogs[i]->Report());
        EXPECT_EQ("register-many ok=" + each + " refused=0", hogs[i]->Report().at(0));
    }
    EXPECT_EQ(CrashServer::MaxClients, s.server->ClientCount());

    // One more process, with no record of its own, is refused every time.
    const Footprint before = Measure();
    Game late(OnPipeOf(s.game) + "--wait-ms=60000 register-many=200 signal=" + done.name());
    ASSERT_TRUE(late.started());
    late.Resume();
    ASSERT_TRUE(done.Wait(60000)) << ::testing::PrintToString(late.Report());
    const Footprint after = Measure();
    EXPECT_EQ("register-many ok=0 refused=200", late.Report().at(0));
    EXPECT_EQ(CrashServer::MaxClients, s.server->ClientCount());
    ASSERT_NE(0u, before.handles);
    ASSERT_NE(0u, before.commitBytes);
    EXPECT_LE(after.handles, before.handles + 8) << "handles grew from " << before.handles;
    EXPECT_LE(after.commitBytes, before.commitBytes + 2 * 1024 * 1024) << "memory grew from " << before.commitBytes;

    // The game is refused while the hogs hold every record, and registers
    // once they have ended and their records are gone.
    s.game.Resume();
    ASSERT_TRUE(tried.Wait(30000));
    release.Set();
    for (auto& hog : hogs) EXPECT_EQ(0u, hog->WaitExit(30000));
    ASSERT_TRUE(WaitUntil([&] { return s.server->ClientCount() == 0; }, 20000)) << s.server->ClientCount();
    freed.Set();
    EXPECT_EQ(0u, s.game.WaitExit(60000));
    std::vector<std::string> report = s.game.Report();
    ASSERT_EQ(6u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("register refused", report[0]);
    EXPECT_EQ(0u, report[3].find("register ok")) << report[3];
    EXPECT_EQ("strings answer=01000000", report[4]);
    EXPECT_EQ(0u, report[5].find("dump ok")) << report[5];
}

namespace {

ServerOptions ForTheGame() {
    ServerOptions options;
    options.forTheGame = true;
    return options;
}

}  // namespace

// Other processes together leave the game its share of the records: with
// every other record taken, the game still registers and is dumped.
TEST(RegistrationBound, OtherProcessesLeaveTheGameItsShareOfTheOverallBound) {
    const size_t hogCount = CrashServer::MaxClients / CrashServer::MaxClientsPerProcess;
    const std::string each = std::to_string(CrashServer::MaxClientsPerProcess);
    NamedEvent release("release");
    Session s("--wait-ms=30000 --url=" + std::string(kUrl) + " --log=" + kLog + " register strings dump",
              ForTheGame());
    ASSERT_TRUE(s.serving);
    // As many processes as it takes to fill the overall bound, each holding
    // its own bound, one after the other.
    std::vector<std::unique_ptr<Game>> hogs;
    size_t held = 0;
    for (size_t i = 0; i < hogCount; ++i) {
        NamedEvent full(("share" + std::to_string(i)).c_str());
        hogs.emplace_back(new Game(OnPipeOf(s.game) + "--wait-ms=60000 register-many=" + each + " signal=" +
                                   full.name() + " wait=" + release.name()));
        ASSERT_TRUE(hogs.back()->started());
        hogs.back()->Resume();
        ASSERT_TRUE(full.Wait(60000)) << ::testing::PrintToString(hogs.back()->Report());
        held = s.server->ClientCount();
    }
    EXPECT_EQ(CrashServer::MaxClients - CrashServer::MaxClientsPerProcess, held);
    EXPECT_EQ("register-many ok=0 refused=" + each, hogs.back()->Report().at(0));

    std::vector<std::string> report = s.Run();
    ASSERT_EQ(3u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("strings answer=01000000", report[1]);
    ASSERT_NO_FATAL_FAILURE(ExpectServedWell(s, report));
    EXPECT_EQ(kUrl, s.recorder.Dumps().back().url);
    release.Set();
    for (auto& hog : hogs) EXPECT_EQ(0u, hog->WaitExit(30000));
}

// Registrants that come and go by the score, and a game that registers long
// after they have gone, when the system's pool has retired its idle threads:
// the pipe still listens, and the server-alive mutex is still held.
TEST(PipeServing, RegistrantsThatComeAndGoLeaveThePipeServedAndTheServerAlive) {
    Session s("--wait-ms=20000 register alive dump");
    ASSERT_TRUE(s.serving);
    const std::string each = std::to_string(CrashServer::MaxClientsPerProcess);
    std::vector<std::unique_ptr<Game>> burst;
    for (size_t i = 0; i < CrashServer::MaxClients / CrashServer::MaxClientsPerProcess; ++i) {
        burst.emplace_back(new Game(OnPipeOf(s.game) + "--wait-ms=20000 register-many=" + each + " sleep=500"));
        ASSERT_TRUE(burst.back()->started());
    }
    for (auto& g : burst) g->Resume();
    for (auto& g : burst) {
        EXPECT_EQ(0u, g->WaitExit(30000));
        EXPECT_EQ("register-many ok=" + each + " refused=0", g->Report().at(0));
    }
    ASSERT_TRUE(WaitUntil([&] { return s.server->ClientCount() == 0; }, 20000)) << s.server->ClientCount();
    // The pool retires a wait thread that has been idle for some seconds.
    Sleep(10000);

    std::vector<std::string> report = s.Run();
    ASSERT_EQ(3u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(0u, report[0].find("register ok")) << report[0];
    EXPECT_EQ("alive result=102", report[1]) << "the server-alive mutex is held (not WAIT_ABANDONED)";
    EXPECT_EQ(0u, report[2].find("dump ok")) << report[2];
}

namespace {

typedef BOOL(WINAPI* ReadProcessMemoryFn)(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T*);
const ReadProcessMemoryFn RealReadProcessMemory = reinterpret_cast<ReadProcessMemoryFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ReadProcessMemory")));

// dbghelp's reads of a held process wait for an event: a dump of it does
// not come back until the test lets it, as a slow dump of a live process
// takes its time, and as under Wine a dump of a process that died while it
// was dumped may never come back. dbghelp's reads of a watched process are
// counted while the first hold lasts.
struct HeldReads {
    std::atomic<DWORD> processId{0};
    HANDLE entered = NULL;
    HANDLE released = NULL;
};
HeldReads Holds[2];
std::atomic<DWORD> WatchedProcessId(0);
std::atomic<int> WatchedReadsWhileHeld(0);
HANDLE WatchedRead = NULL;
// The order of dbghelp's reads: each read's number, and for each of a few
// processes the numbers of its first and last read (0: none yet).
struct ReadSpan {
    std::atomic<DWORD> processId{0};
    std::atomic<long> first{0};
    std::atomic<long> last{0};
};
std::atomic<long> ReadsSoFar(0);
ReadSpan Spans[2];

BOOL WINAPI ReadStuck(HANDLE process, LPCVOID address, LPVOID out, SIZE_T size, SIZE_T* read) {
    const DWORD pid = GetProcessId(process);
    const long number = ++ReadsSoFar;
    for (ReadSpan& span : Spans) {
        if (span.processId == 0 || pid != span.processId) continue;
        long none = 0;
        span.first.compare_exchange_strong(none, number);
        span.last = number;
    }
    for (HeldReads& hold : Holds) {
        if (hold.processId == 0 || pid != hold.processId) continue;
        SetEvent(hold.entered);
        WaitForSingleObject(hold.released, INFINITE);
    }
    if (WatchedProcessId != 0 && pid == WatchedProcessId) {
        if (WaitForSingleObject(Holds[0].released, 0) == WAIT_TIMEOUT) ++WatchedReadsWhileHeld;
        SetEvent(WatchedRead);
    }
    return RealReadProcessMemory(process, address, out, size, read);
}

// A dump by a DumpWriter on a thread of its own, which says when its
// WriteDump is over. Its thread is joined when it goes: let every held dump
// go before that.
struct WriterDump {
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::atomic<DWORD> threadId{0};
    bool written = false;
    std::wstring path, fullPath;
    std::thread thread;
    ~WriterDump() {
        if (thread.joinable()) thread.join();
        CloseHandle(done);
    }
    void Start(DumpWriter* writer, const Game& target, DWORD dumpType = 0) {
        thread = std::thread([this, writer, &target, dumpType] {
            threadId = GetCurrentThreadId();
            written = writer->WriteDump(target.process(), target.pid(), 0, GetCurrentThreadId(), NULL, NULL,
                                        dumpType, false, &path, &fullPath);
            SetEvent(done);
        });
    }
    bool Over(DWORD timeoutMs) { return WaitForSingleObject(done, timeoutMs) == WAIT_OBJECT_0; }
};

typedef BOOL(WINAPI* SleepConditionFn)(PCONDITION_VARIABLE, PSRWLOCK, DWORD, ULONG);
const SleepConditionFn RealSleepCondition = reinterpret_cast<SleepConditionFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "SleepConditionVariableSRW")));
typedef HANDLE(WINAPI* CreateFileWFn)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
const CreateFileWFn RealCreateFileW = reinterpret_cast<CreateFileWFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateFileW")));
typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);
const GetProcAddressFn RealGetProcAddress = reinterpret_cast<GetProcAddressFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetProcAddress")));

// The threads that have slept at the dump writer's gate: the writer's only
// condition variable is the gate's.
std::atomic<DWORD> GateSleepers[8];

BOOL WINAPI NotingSleep(PCONDITION_VARIABLE condition, PSRWLOCK lock, DWORD ms, ULONG flags) {
    const DWORD me = GetCurrentThreadId();
    for (std::atomic<DWORD>& slot : GateSleepers) {
        DWORD empty = 0;
        if (slot == me || slot.compare_exchange_strong(empty, me)) break;
    }
    return RealSleepCondition(condition, lock, ms, flags);
}

// The writer's creation of a full-memory twin waits, within a bound, until
// this event is set.
HANDLE TwinCreationGo = NULL;
const DWORD kTwinCreationPauseMs = 3000;

HANDLE WINAPI PausingTwinCreation(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model) {
    const size_t length = name ? wcslen(name) : 0;
    if (TwinCreationGo && length > 9 && wcscmp(name + length - 9, L"-full.dmp") == 0)
        WaitForSingleObject(TwinCreationGo, kTwinCreationPauseMs);
    return RealCreateFileW(name, access, share, security, disposition, flags, model);
}

// The writer's clean-ups after failed calls wait for an event; how many
// have begun is counted, and the second to begin says so.
SymCleanupFn RealSymCleanup = NULL;
std::atomic<int> CleanupsBegun(0);
HANDLE SecondCleanupBegun = NULL;
HANDLE FirstCleanupBegun = NULL;
HANDLE CleanupsReleased = NULL;

BOOL WINAPI HeldSymCleanup(HANDLE process) {
    const int begun = ++CleanupsBegun;
    SetEvent(begun == 1 ? FirstCleanupBegun : SecondCleanupBegun);
    WaitForSingleObject(CleanupsReleased, INFINITE);
    return RealSymCleanup(process);
}

FARPROC WINAPI HoldingSymCleanup(HMODULE module, LPCSTR name) {
    FARPROC found = RealGetProcAddress(module, name);
    if (!found || !HIWORD(reinterpret_cast<uintptr_t>(name)) || strcmp(name, "SymCleanup") != 0) return found;
    RealSymCleanup = reinterpret_cast<SymCleanupFn>(reinterpret_cast<void*>(found));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(HeldSymCleanup));
}

// What this program's dump writer does at its gate, seen from its imports:
// which threads slept there, the pause before a twin is created, and the
// clean-ups held.
class GateWatch {
public:
    GateWatch()
        : sleeps_("kernel32.dll", "SleepConditionVariableSRW", reinterpret_cast<void*>(NotingSleep)),
          creations_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(PausingTwinCreation)),
          lookups_("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(HoldingSymCleanup)) {
        for (std::atomic<DWORD>& slot : GateSleepers) slot = 0;
        CleanupsBegun = 0;
        FirstCleanupBegun = CreateEventW(NULL, TRUE, FALSE, NULL);
        SecondCleanupBegun = CreateEventW(NULL, TRUE, FALSE, NULL);
        CleanupsReleased = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    // After the writer's threads are over.
    ~GateWatch() {
        TwinCreationGo = NULL;
        for (HANDLE* event : {&FirstCleanupBegun, &SecondCleanupBegun, &CleanupsReleased}) {
            CloseHandle(*event);
            *event = NULL;
        }
    }
    bool applied() const { return sleeps_.Applied() && creations_.Applied() && lookups_.Applied(); }
    // True once the thread has slept at the gate, within the bound: it waits
    // there until what it waits for has changed.
    bool Slept(const WriterDump& dump, DWORD timeoutMs) {
        return WaitUntil(
            [&] {
                for (const std::atomic<DWORD>& slot : GateSleepers)
                    if (dump.threadId != 0 && slot == dump.threadId) return true;
                return false;
            },
            timeoutMs);
    }
    // A twin's creation waits, for kTwinCreationPauseMs at most, until
    // `event` is set.
    void PauseTwinCreationUntil(HANDLE event) { TwinCreationGo = event; }
    bool FirstCleanupEntered(DWORD timeoutMs) { return WaitForSingleObject(FirstCleanupBegun, timeoutMs) == 0; }
    bool SecondCleanupEntered(DWORD timeoutMs) { return WaitForSingleObject(SecondCleanupBegun, timeoutMs) == 0; }
    void ReleaseCleanups() { SetEvent(CleanupsReleased); }

private:
    testsupport::ImportPatch sleeps_;
    testsupport::ImportPatch creations_;
    testsupport::ImportPatch lookups_;
};

}  // namespace

// dbghelp's reads of the process given to Hold() wait until Release(), for
// as long as the test lives at most; those of the process given to Watch()
// are counted.
class StuckDump : public ::testing::Test {
protected:
    void SetUp() override {
        HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
        ASSERT_NE(nullptr, dbghelp);
        for (HeldReads& hold : Holds) {
            hold.entered = CreateEventW(NULL, TRUE, FALSE, NULL);
            hold.released = CreateEventW(NULL, TRUE, FALSE, NULL);
        }
        WatchedRead = CreateEventW(NULL, TRUE, FALSE, NULL);
        WatchedReadsWhileHeld = 0;
        patch_.reset(new testsupport::ImportPatch("kernel32.dll", "ReadProcessMemory",
                                                  reinterpret_cast<void*>(ReadStuck), dbghelp));
        ASSERT_TRUE(patch_->Applied());
    }
    void TearDown() override {
        for (size_t i = 0; i < 2; ++i) Release(i);
        patch_.reset();
        WatchedProcessId = 0;
        for (ReadSpan& span : Spans) {
            span.processId = 0;
            span.first = 0;
            span.last = 0;
        }
        for (HeldReads& hold : Holds) {
            hold.processId = 0;
            CloseHandle(hold.entered);
            CloseHandle(hold.released);
        }
        CloseHandle(WatchedRead);
    }
    void Hold(DWORD processId, size_t hold = 0) { Holds[hold].processId = processId; }
    void Watch(DWORD processId) { WatchedProcessId = processId; }
    // Notes the numbers of dbghelp's first and last reads of the process.
    void Span(DWORD processId, size_t span) { Spans[span].processId = processId; }
    // True once a dump of the held process is inside dbghelp.
    bool Entered(size_t hold = 0) { return WaitForSingleObject(Holds[hold].entered, 30000) == WAIT_OBJECT_0; }
    // True once dbghelp has read the watched process, within the bound.
    bool WatchedWasRead(DWORD timeoutMs) { return WaitForSingleObject(WatchedRead, timeoutMs) == WAIT_OBJECT_0; }
    void Release(size_t hold = 0) { SetEvent(Holds[hold].released); }
    // Another process on the session's pipe, registered, whose dump is held
    // inside dbghelp.
    void HoldADumpOfAnother(const Session& s, std::unique_ptr<Game>* other) {
        other->reset(new Game(OnPipeOf(s.game) + "--wait-ms=60000 register dump"));
        ASSERT_TRUE((*other)->started());
        Hold((*other)->pid());
        (*other)->Resume();
        ASSERT_TRUE(Entered()) << "the other dump never started";
    }
    // Lets every held dump go when a test ends, before its server goes: the
    // server's end waits for them.
    struct ReleaseAtEnd {
        StuckDump* test;
        ~ReleaseAtEnd() {
            test->Release(0);
            test->Release(1);
            if (CleanupsReleased) SetEvent(CleanupsReleased);
        }
    };

private:
    std::unique_ptr<testsupport::ImportPatch> patch_;
};

// dbghelp takes one call at a time: a slow dump of another process that
// lives is waited for, however long it takes, and the game's dump runs only
// once it has come back.
TEST_F(StuckDump, TheGamesDumpWaitsForASlowDumpOfALiveProcessAndNeverRunsBesideIt) {
    Session s("--wait-ms=60000 register dump", ForTheGame());
    ASSERT_TRUE(s.serving);
    ReleaseAtEnd releaseAtEnd{this};
    Watch(s.game.pid());
    std::unique_ptr<Game> other;
    ASSERT_NO_FATAL_FAILURE(HoldADumpOfAnother(s, &other));

    s.game.Resume();
    ASSERT_TRUE(WaitUntil([&] { return !s.server->WaitForGameDumps(0); }, 30000)) << "the game never asked";
    // Well past the second after which a dump would go beside one of a
    // process that has ended: this one's process lives.
    EXPECT_FALSE(WatchedWasRead(3000)) << "the game's dump ran beside the other";
    EXPECT_FALSE(s.server->WaitForGameDumps(0)) << "the game's dump is still waiting";

    Release();
    EXPECT_EQ(0u, s.game.WaitExit(60000));
    ASSERT_NO_FATAL_FAILURE(ExpectServedWell(s, s.game.Report()));
    EXPECT_EQ(0, WatchedReadsWhileHeld.load()) << "dbghelp read the game while the other dump was held";
    EXPECT_EQ(0u, other->WaitExit(60000));
    EXPECT_EQ(0u, LineStartingWith(other->Report(), "dump ").find("dump ok"))
        << ::testing::PrintToString(other->Report());
    s.server.reset();
    ExpectOnlyWholeDumps(s);
}

// A dump of another process that ended while it was being dumped, and does
// not come back, holds neither the game's registration nor its dump: about
// a second after the other process has ended, the game's goes beside it.
TEST_F(StuckDump, TheGamesDumpGoesBesideADumpOfAnEndedProcessThatDoesNotComeBack) {
    // The game must have its dump well within the bound a player's game waits.
    Session s("--wait-ms=5000 register dump", ForTheGame());
    ASSERT_TRUE(s.serving);
    ReleaseAtEnd releaseAtEnd{this};
    std::unique_ptr<Game> other;
    ASSERT_NO_FATAL_FAILURE(HoldADumpOfAnother(s, &other));
    ASSERT_TRUE(TerminateProcess(other->process(), game::kKilledCode));
    ASSERT_EQ(game::kKilledCode, other->WaitExit(30000));

    std::vector<std::string> report = s.Run(30000);
    ASSERT_NO_FATAL_FAILURE(ExpectServedWell(s, report));
    Release();
    // The server's end waits for the other dump, which comes back now.
    s.server.reset();
    ExpectOnlyWholeDumps(s);
}

namespace {

struct CleanUpCase {
    const char* name;
    // The game's call fails too (its process is killed while it is held),
    // and its clean-up runs beside the stuck call when the stuck call's
    // clean-up asks for its turn.
    bool gameFails;
};

void PrintTo(const CleanUpCase& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace

class CleanUpBesideTheGamesDump : public StuckDump, public ::testing::WithParamInterface<CleanUpCase> {};

// A dump call that comes back failed has its set-up in dbghelp undone, but
// never beside a call or a clean-up that runs: not even beside the game's
// dump that went beside it while it was stuck, nor beside that dump's own
// clean-up.
TEST_P(CleanUpBesideTheGamesDump, WaitsUntilNothingButStuckCallsRuns) {
    const CleanUpCase& c = GetParam();
    GateWatch gate;
    ASSERT_TRUE(gate.applied());
    Game other("sleep=60000"), game("sleep=60000");
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(game.started());
    other.Resume();
    game.Resume();
    const std::string dir = testsupport::MakeTempDir("cleanup");
    DumpWriter writer(Widen(dir.substr(0, dir.size() - 1)), kPrefix);
    writer.SetFirstProcess(game.pid());
    WriterDump stuck, first;
    ReleaseAtEnd releaseAtEnd{this};

    Hold(other.pid());
    stuck.Start(&writer, other);
    ASSERT_TRUE(Entered()) << "the other dump never started";
    ASSERT_TRUE(TerminateProcess(other.process(), game::kKilledCode));
    ASSERT_EQ(game::kKilledCode, other.WaitExit(30000));
    Hold(game.pid(), 1);
    first.Start(&writer, game);
    ASSERT_TRUE(Entered(1)) << "the game's dump never went beside the stuck one";

    if (c.gameFails) {
        // The game's call fails once its process is gone; its clean-up goes
        // beside the stuck call, and is held.
        ASSERT_TRUE(TerminateProcess(game.process(), game::kKilledCode));
        ASSERT_EQ(game::kKilledCode, game.WaitExit(30000));
        Release(1);
        ASSERT_TRUE(gate.FirstCleanupEntered(30000)) << "the game's failed call had no clean-up";
    }
    // The stuck call fails now that its process is gone, and its clean-up
    // waits for what runs beside it: the game's call, or its clean-up.
    Release(0);
    if (c.gameFails)
        EXPECT_FALSE(gate.SecondCleanupEntered(3000)) << "the clean-up ran beside the game's clean-up";
    else
        EXPECT_FALSE(gate.FirstCleanupEntered(3000)) << "the clean-up ran beside the game's dump";
    Release(1);
    gate.ReleaseCleanups();
    EXPECT_TRUE(first.Over(30000));
    EXPECT_TRUE(stuck.Over(30000));
    EXPECT_TRUE(gate.SecondCleanupEntered(0) == c.gameFails) << "one clean-up for each failed call";
    EXPECT_EQ(!c.gameFails, first.written);
    EXPECT_FALSE(stuck.written) << "the dump of the ended process came back whole: nothing to clean up";
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanUpBesideTheGamesDump,
                         ::testing::Values(CleanUpCase{"TheGamesLiveCall", false},
                                           CleanUpCase{"TheGamesCleanUp", true}),
                         [](const ::testing::TestParamInfo<CleanUpCase>& info) { return info.param.name; });

// The game's request for a dump and its full-memory twin is one turn at
// dbghelp: a dump of another process that was already waiting for its turn
// goes only once the twin has come back, never between the two. The writer
// is given every chance to let it in there: the twin's file is created only
// once that dump has read its process, or after a pause.
TEST_F(StuckDump, TheGamesDumpAndItsTwinGoAsOneTurnAheadOfADumpThatWaits) {
    GateWatch gate;
    ASSERT_TRUE(gate.applied());
    Game held("sleep=60000"), waiting("sleep=60000"), game("sleep=60000");
    for (Game* g : {&held, &waiting, &game}) {
        ASSERT_TRUE(g->started());
        g->Resume();
    }
    const std::string dir = testsupport::MakeTempDir("oneturn");
    DumpWriter writer(Widen(dir.substr(0, dir.size() - 1)), kPrefix);
    writer.SetFirstProcess(game.pid());
    WriterDump heldDump, waitingDump, gameDump;
    ReleaseAtEnd releaseAtEnd{this};
    Span(game.pid(), 0);
    Span(waiting.pid(), 1);
    Watch(waiting.pid());
    gate.PauseTwinCreationUntil(WatchedRead);

    // A dump of a live process holds dbghelp; another process's dump, then
    // the game's, wait for their turns.
    Hold(held.pid());
    heldDump.Start(&writer, held);
    ASSERT_TRUE(Entered()) << "the held dump never started";
    waitingDump.Start(&writer, waiting);
    ASSERT_TRUE(gate.Slept(waitingDump, 30000)) << "the other dump never waited for its turn";
    gameDump.Start(&writer, game, MiniDumpWithFullMemory);
    ASSERT_TRUE(gate.Slept(gameDump, 30000)) << "the game's dump never waited for its turn";

    Release();
    EXPECT_TRUE(gameDump.Over(60000));
    EXPECT_TRUE(waitingDump.Over(60000));
    EXPECT_TRUE(heldDump.Over(60000));
    EXPECT_TRUE(gameDump.written);
    EXPECT_NE(L"", gameDump.fullPath) << "the game's twin was not kept";
    EXPECT_TRUE(waitingDump.written);
    EXPECT_TRUE(heldDump.written);
    ASSERT_NE(0, Spans[0].last.load()) << "dbghelp never read the game";
    ASSERT_NE(0, Spans[1].first.load()) << "dbghelp never read the other process";
    EXPECT_LT(Spans[0].last.load(), Spans[1].first.load())
        << "the other process's dump went between the game's normal dump and its twin";
}

// The helper waits for a dump of its game that is still being written when
// the game ends: the wait lasts as long as the dump, within its bound.
TEST_F(StuckDump, AWaitForTheGamesDumpsLastsWhileOneIsWritten) {
    Session s("--wait-ms=60000 register dump", ForTheGame());
    ASSERT_TRUE(s.serving);
    ReleaseAtEnd releaseAtEnd{this};
    EXPECT_TRUE(s.server->WaitForGameDumps(0)) << "nothing asked for yet";
    Hold(s.game.pid());
    s.game.Resume();
    ASSERT_TRUE(Entered()) << "the dump never started";
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(s.server->WaitForGameDumps(500));
    EXPECT_GE(GetTickCount64() - start, 500u);
    Release();
    EXPECT_TRUE(s.server->WaitForGameDumps(30000));
    EXPECT_EQ(0u, s.game.WaitExit(30000));
    EXPECT_EQ(0u, LineStartingWith(s.game.Report(), "dump ").find("dump ok"))
        << ::testing::PrintToString(s.game.Report());
}
