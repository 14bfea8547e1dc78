// A program that ends while its dump threads still run, as the helper does:
// when the crash-server mode returns, the runtime destroys the program's
// statics while another process's slow dump is still inside dbghelp, and
// a dump that comes later (a twin, another request) asks for its turn
// after that. What those threads use must still be there.
//
// The test leaves a dump of a live process held inside dbghelp when it
// ends. After the last static destructor, the game's dump asks for its
// turn, the held one is let go, and both must come out whole. Memory that
// is freed is overwritten here, so that a static destroyed under the dump
// threads is found at once, not only when its memory happens to be reused.
// A failure at the end is said on stderr, and the program then ends
// without saying that its shutdown is over.
#include <windows.h>
#include <dbghelp.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crashserver/dumpwriter.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "responder.h"

void operator delete(void* block) noexcept {
    if (!block) return;
    memset(block, 0xFE, _msize(block));
    free(block);
}

void operator delete(void* block, size_t) noexcept {
    operator delete(block);
}

using namespace crashtest;

namespace {

// Plain values only: nothing here is destroyed before the end's check.
typedef BOOL(WINAPI* ReadProcessMemoryFn)(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T*);
ReadProcessMemoryFn RealReadProcessMemory = NULL;
DWORD HeldProcessId = 0;
HANDLE HeldEntered = NULL;
HANDLE HeldReleased = NULL;

// dbghelp's reads of the held process wait until it is let go.
BOOL WINAPI ReadHeld(HANDLE process, LPCVOID address, LPVOID out, SIZE_T size, SIZE_T* read) {
    if (HeldProcessId != 0 && GetProcessId(process) == HeldProcessId) {
        SetEvent(HeldEntered);
        WaitForSingleObject(HeldReleased, INFINITE);
    }
    return RealReadProcessMemory(process, address, out, size, read);
}

// One dump on a thread of its own; made with new and never freed, as the
// helper's server never frees what its threads use.
struct LateDump {
    DumpWriter* Writer;
    HANDLE Process;
    DWORD ProcessId;
    HANDLE Done;
    bool Written;
};

DWORD WINAPI WriteLateDump(void* context) {
    LateDump* dump = static_cast<LateDump*>(context);
    std::wstring path;
    dump->Written = dump->Writer->WriteDump(dump->Process, dump->ProcessId, 0, GetCurrentThreadId(), NULL, NULL, 0,
                                            false, &path);
    SetEvent(dump->Done);
    return 0;
}

LateDump* StartLateDump(DumpWriter* writer, HANDLE process, DWORD processId) {
    LateDump* dump = new LateDump{writer, process, processId, CreateEventW(NULL, TRUE, FALSE, NULL), false};
    HANDLE thread = CreateThread(NULL, 0, WriteLateDump, dump, 0, NULL);
    if (!thread) return NULL;
    CloseHandle(thread);
    return dump;
}

// What the test leaves for the end.
DumpWriter* Writer = NULL;
HANDLE HeldProcess = NULL;
HANDLE GameProcess = NULL;
DWORD GameProcessId = 0;
LateDump* HeldDump = NULL;
bool Ready = false;  // the held dump is inside dbghelp

void Fail(const char* what) {
    fprintf(stderr, "exit_test: at the program's end, %s\n", what);
    fflush(stderr);
    TerminateProcess(HeldProcess, 1);
    TerminateProcess(GameProcess, 1);
    TerminateProcess(GetCurrentProcess(), 3);
}

void AtTheEnd() {
    if (!Ready) {
        if (HeldProcess) TerminateProcess(HeldProcess, 1);
        if (GameProcess) TerminateProcess(GameProcess, 1);
        return;
    }
    LateDump* game = StartLateDump(Writer, GameProcess, GameProcessId);
    if (!game) Fail("the game's dump could not start");
    // It waits for the held dump: its process lives.
    if (WaitForSingleObject(game->Done, 1000) != WAIT_TIMEOUT) Fail("the game's dump went beside a live one");
    SetEvent(HeldReleased);
    if (WaitForSingleObject(HeldDump->Done, 60000) != WAIT_OBJECT_0 || !HeldDump->Written)
        Fail("the held dump did not come out whole");
    if (WaitForSingleObject(game->Done, 60000) != WAIT_OBJECT_0 || !game->Written)
        Fail("the game's dump did not come out whole");
    TerminateProcess(HeldProcess, 0);
    TerminateProcess(GameProcess, 0);
}

// Built after the mark that tells that the shutdown is over (priority 101)
// and before every static without a priority, so that its handler runs
// after all their destructors and before the mark is written.
struct EndCheck {
    EndCheck() { atexit(AtTheEnd); }
};

EndCheck endCheck __attribute__((init_priority(102)));

}  // namespace

TEST(ProgramEnd, DumpThreadsThatRunOnFindWhatTheyUseAfterTheStaticsAreDestroyed) {
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    ASSERT_NE(nullptr, dbghelp);
    RealReadProcessMemory = reinterpret_cast<ReadProcessMemoryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ReadProcessMemory")));
    // In place until the process ends.
    testsupport::ImportPatch* patch =
        new testsupport::ImportPatch("kernel32.dll", "ReadProcessMemory", reinterpret_cast<void*>(ReadHeld), dbghelp);
    ASSERT_TRUE(patch->Applied());
    HeldEntered = CreateEventW(NULL, TRUE, FALSE, NULL);
    HeldReleased = CreateEventW(NULL, TRUE, FALSE, NULL);

    // Never freed: their processes are ended at the end.
    Game* held = new Game("sleep=60000");
    Game* game = new Game("sleep=60000");
    ASSERT_TRUE(held->started());
    ASSERT_TRUE(game->started());
    held->Resume();
    game->Resume();
    HeldProcess = held->process();
    GameProcess = game->process();
    GameProcessId = game->pid();

    const std::string dir = testsupport::MakeTempDir("programend");
    Writer = new DumpWriter(Widen(dir.substr(0, dir.size() - 1)), kPrefix);
    Writer->SetFirstProcess(GameProcessId);
    HeldProcessId = held->pid();
    HeldDump = StartLateDump(Writer, HeldProcess, HeldProcessId);
    ASSERT_NE(nullptr, HeldDump);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(HeldEntered, 30000)) << "the held dump never started";
    Ready = true;
}
