// Starting, sharing the pipe name, games that end, and destroying the server
// while games still hold its handles or wait for a dump.
#include <windows.h>

#include <string>
#include <vector>

#include "gamesession.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "responder.h"

using namespace crashtest;

namespace {

// Adds the process id and tick count to the fixed prefix, for example
// "MorvatilTest-registered-1234-56789", so that named events from separate runs or processes do
// not collide.
std::string UniqueName(const char* what) {
    return std::string("MorvatilTest-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount());
}

}  // namespace

TEST(ServerLifecycle, SecondServerOnTheSameNameFailsWithPipeBusyAndTheFirstServesOn) {
    Session s("register --no-exception dump");
    ASSERT_TRUE(s.serving);
    // Calling Start again on a server that is already serving fails, but it must not report
    // PipeBusy; that flag is kept for a clash with another server's pipe.
    EXPECT_FALSE(s.server->Start()) << "a second Start";
    EXPECT_FALSE(s.server->PipeBusy);

    CrashServer second(HelperPipeName(s.game.pid()), NULL, NULL, NULL, NULL, NULL, NULL, NULL, true, NULL, kPrefix);
    // Puts an unrelated value in the thread's last error first, so the PipeBusy check cannot pass
    // on a leftover error code.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(second.PipeBusy);

    // Both failed starts are done before the game runs, so these two report lines show the first
    // server still serving after them.
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(0u, report[0].find("register ok")) << report[0];
    EXPECT_EQ(0u, report[1].find("dump ok")) << report[1];
}

TEST(ServerLifecycle, OtherStartFailuresLeavePipeBusyClear) {
    // A name outside the pipe namespace cannot be made into a pipe.
    CrashServer server(L"\\\\.\\pipe\\", NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, NULL, kPrefix);
    // Start fails here for a reason other than a busy name, so PipeBusy stays false.
    EXPECT_FALSE(server.Start());
    EXPECT_FALSE(server.PipeBusy);
}

TEST(ServerLifecycle, TheExitCallbackComesBeforeTheRecordLeavesAndTheRecordGoes) {
    Session s("register register");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
    // Exit callbacks can arrive after the game's report, so this waits up to 10 seconds for one
    // callback per registration.
    ASSERT_TRUE(s.recorder.WaitForExits(2, 10000));
    std::vector<ExitCall> exits = s.recorder.Exits();
    ASSERT_EQ(2u, exits.size());
    for (const ExitCall& e : exits) {
        EXPECT_EQ(s.game.pid(), e.pid);
        EXPECT_GE(e.clientsAtCall, 1u) << "the record is still listed during its exit callback";
    }
    // The record is removed only after its exit callbacks return, so the count is polled until it
    // reaches zero.
    EXPECT_TRUE(WaitUntil([&] { return s.server->ClientCount() == 0; }, 10000)) << s.server->ClientCount();
}

TEST(ServerLifecycle, ServerAliveMutexIsHeldWhileServingAndReleasedWhenTheServerGoes) {
    const std::string registered = UniqueName("registered");
    // A manual-reset event that starts unsignaled, created before the game runs so the game can
    // open it by name; it stays set even if the game signals before this thread waits.
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, registered.c_str());
    ASSERT_NE(nullptr, event);
    Session s("--wait-ms=15000 register alive signal=" + registered + " wait-server-gone");
    ASSERT_TRUE(s.serving);
    s.game.Resume();
    // The game signals only after it has registered and tried the alive mutex, so the server is
    // destroyed only after that check.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 20000));
    CloseHandle(event);

    // Destroying the server while the game still waits is what lets the game's wait-server-gone
    // step finish.
    s.server.reset();

    EXPECT_EQ(0u, s.game.WaitExit(20000));
    std::vector<std::string> report = s.game.Report();
    // There are four report lines; the mutex results are at index 1, while serving, and index 3,
    // after the server is gone.
    ASSERT_EQ(4u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ("alive result=102", report[1]) << "WAIT_TIMEOUT while the server serves";
    EXPECT_EQ("server-gone result=0", report[3]) << "released, not abandoned";
}

TEST(ServerLifecycle, AGameAlreadyWaitingWhenTheServerStartsIsServed) {
    Game game("--entries=1 register --no-exception dump");
    ASSERT_TRUE(game.started());
    // The game runs first and retries until the pipe exists; it may connect
    // before the server's first step has stored its state.
    game.Resume();
    Recorder recorder;
    std::wstring directory = Widen(testsupport::MakeTempDir("dumps"));
    directory.pop_back();
    CrashServer server(HelperPipeName(game.pid()), NULL, Recorder::OnConnect, &recorder, Recorder::OnDump,
                       &recorder, NULL, NULL, true, &directory, kPrefix);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(0u, game.WaitExit(30000));
    std::vector<std::string> report = game.Report();
    ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(0u, report[0].find("register ok")) << report[0];
    EXPECT_EQ(0u, report[1].find("dump ok")) << report[1];
    // However many times the game retried, exactly one connect and one dump must be recorded.
    EXPECT_EQ(1u, recorder.Connects().size());
    EXPECT_EQ(1u, recorder.Dumps().size());
}

namespace {

// A dump callback that holds its thread until released and then reads the
// record it was given, which must still be alive.
struct SlowCallback {
    // Set once the dump callback has started, so the test can delete the server while that
    // callback is still blocked.
    HANDLE entered = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE release = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Written with InterlockedExchange on the callback thread and read by the test thread after
    // delete returns.
    volatile LONG finished = 0;
    DWORD pidSeen = 0;

    ~SlowCallback() {
        CloseHandle(entered);
        CloseHandle(release);
    }
    static void __cdecl OnDump(void* context, const CrashClient* client, const std::wstring*) {
        SlowCallback* self = static_cast<SlowCallback*>(context);
        SetEvent(self->entered);
        // The wait is bounded at 10 seconds, so the test cannot hang forever if nothing sets
        // release.
        WaitForSingleObject(self->release, 10000);
        // Reads the record only after the hold, when the destructor is already running; if the
        // record were gone, this read would be invalid.
        self->pidSeen = client->GetProcessId();
        InterlockedExchange(&self->finished, 1);
    }
    static DWORD WINAPI ReleaseSoon(void* context) {
        // The 500 ms delay lets the main thread enter delete before the callback is released.
        Sleep(500);
        SetEvent(static_cast<SlowCallback*>(context)->release);
        return 0;
    }
};

}  // namespace

TEST(ServerLifecycle, DestroyingTheServerWaitsForADumpCallbackThatIsRunning) {
    Game game("--wait-ms=30000 register --no-exception dump");
    ASSERT_TRUE(game.started());
    SlowCallback slow;
    std::wstring directory = Widen(testsupport::MakeTempDir("dumps"));
    directory.pop_back();
    // The server is created with new, so the test controls the exact moment its destructor runs.
    CrashServer* server = new CrashServer(HelperPipeName(game.pid()), NULL, NULL, NULL, SlowCallback::OnDump,
                                          &slow, NULL, NULL, true, &directory, kPrefix);
    ASSERT_TRUE(server->Start());
    game.Resume();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(slow.entered, 30000));

    // The release comes while the destructor runs; the destructor must not
    // free the record before the callback has used it.
    HANDLE releaser = CreateThread(NULL, 0, SlowCallback::ReleaseSoon, &slow, 0, NULL);
    ASSERT_NE(nullptr, releaser);
    delete server;
    EXPECT_EQ(1, slow.finished) << "the destructor returned while the callback was running";
    EXPECT_EQ(game.pid(), slow.pidSeen);
    // Waits for the releaser thread before slow goes out of scope, because that thread uses slow's
    // release event.
    WaitForSingleObject(releaser, 10000);
    CloseHandle(releaser);
    EXPECT_EQ(0u, game.WaitExit(30000));
}

namespace {

// Work items that the server queues are held until released, as on a thread
// pool with no thread to spare for them.
typedef BOOL(WINAPI* QueueWorkFn)(LPTHREAD_START_ROUTINE, PVOID, ULONG);
// Taken from kernel32's export during static initialization, so Queue forwards to the real
// function and not back into the patched import.
const QueueWorkFn RealQueueWork = reinterpret_cast<QueueWorkFn>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "QueueUserWorkItem")));

struct HeldWork {
    static HANDLE queued, release, ran;
    LPTHREAD_START_ROUTINE work;
    void* context;

    // Runs on a pool thread: it blocks until release is set, with a 60-second bound, then runs the
    // server's item, frees the wrapper and signals ran.
    static DWORD WINAPI RunWhenReleased(void* context) {
        HeldWork* held = static_cast<HeldWork*>(context);
        WaitForSingleObject(release, 60000);
        held->work(held->context);
        delete held;
        SetEvent(ran);
        return 0;
    }
    // Wraps each item and queues the wrapper in its place; if queuing fails, the wrapper is freed
    // and FALSE is returned, so callers see the same result as from the real call.
    static BOOL WINAPI Queue(LPTHREAD_START_ROUTINE work, PVOID context, ULONG flags) {
        HeldWork* held = new HeldWork{work, context};
        if (!RealQueueWork(RunWhenReleased, held, flags)) {
            delete held;
            return FALSE;
        }
        SetEvent(queued);
        return TRUE;
    }
};

// These manual-reset events are shared by every held item; once release is set, all held items
// run.
HANDLE HeldWork::queued = CreateEventW(NULL, TRUE, FALSE, NULL);
HANDLE HeldWork::release = CreateEventW(NULL, TRUE, FALSE, NULL);
HANDLE HeldWork::ran = CreateEventW(NULL, TRUE, FALSE, NULL);

}  // namespace

TEST(ServerLifecycle, ACleanupStillQueuedWhenTheServerIsDestroyedTouchesNothingWhenItRuns) {
    // While the patch is applied, work the server queues goes through HeldWork::Queue and is held.
    testsupport::ImportPatch patch("kernel32.dll", "QueueUserWorkItem", reinterpret_cast<void*>(HeldWork::Queue));
    ASSERT_TRUE(patch.Applied());
    Session s("register");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(1u, report.size()) << ::testing::PrintToString(report);
    // The game has ended: its clean-up is queued, and held.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(HeldWork::queued, 30000));

    // The destructor waits for it within its bound, then lets it go.
    s.server.reset();
    // The held clean-up is released only after the server has been destroyed, so it runs for a
    // server that no longer exists.
    SetEvent(HeldWork::release);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(HeldWork::ran, 30000));
    // The exit callback must not run from the late clean-up, so the recorder still has no exits.
    EXPECT_EQ(0u, s.recorder.Exits().size()) << "the clean-up ran for a server that was gone";
}
