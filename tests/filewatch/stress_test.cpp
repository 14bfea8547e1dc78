// Many threads watch and stop watching files of a few directories while
// another changes those files. Each caller's flag lies alone at the start of
// a page, which is made inaccessible once StopWatching has returned: a write
// through a stopped flag ends the program.
#include <windows.h>

#include <stdio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "guardedmemory.h"
#include "tarnkellib/misc/filewatch.h"
#include "watchtest.h"

using namespace tarnkellib;
using namespace testsupport;
using namespace watchtest;

namespace {

const int kDirs = 3, kFiles = 4, kWatchers = 4, kCycles = 1000;
const DWORD kBoundMs = 30000;

// The C++ runtime's threads make an event of their own for an internal lock
// the first time it is contended, which the handle count would take for a
// leak: these threads are the system's own.
class NativeThread {
public:
    explicit NativeThread(std::function<void()> body)
        : body_(std::move(body)), handle_(CreateThread(NULL, 0, Run, this, 0, NULL)) {}
    ~NativeThread() { Join(); }
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    bool Started() const { return handle_ != NULL; }
    void Join() {
        if (handle_ == NULL) return;
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = NULL;
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<NativeThread*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_;
};

std::string FileName(int file) { return "file" + std::to_string(file) + ".txt"; }

size_t ListedCount() {
    if (WaitForSingleObject(FilesToWatchMutex, 10000) != WAIT_OBJECT_0) return size_t(-1);
    const size_t n = FilesToWatch.v.size();
    ReleaseMutex(FilesToWatchMutex);
    return n;
}

TEST(FileWatchStress, WatchAndStopWhileFilesChange) {
    compresstest::EndProgramOnCrash();
    compresstest::CrashContext = "a write through a stopped caller's flag, or another crash";
    CaptureReports();
    std::vector<std::unique_ptr<WatchedDir>> dirs;
    for (int d = 0; d < kDirs; ++d) {
        dirs.emplace_back(new WatchedDir("stress"));
        for (int f = 0; f < kFiles; ++f) ASSERT_TRUE(Append(*dirs[d] / FileName(f).c_str(), "x"));
        ASSERT_TRUE(dirs[d]->Armed());
    }
    const size_t listedBefore = ListedCount();
    const DWORD handlesBefore = HandleCount();

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    unsigned char* flags = static_cast<unsigned char*>(
        VirtualAlloc(NULL, page * kWatchers * kCycles, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, flags);

    std::atomic<bool> writing(true);
    std::atomic<int> changes(0);
    NativeThread writer([&] {
        std::minstd_rand random(7);
        while (writing) {
            const WatchedDir& dir = *dirs[random() % kDirs];
            const std::string name = dir / FileName(random() % kFiles).c_str();
            switch (random() % 4) {
            case 0:
            case 1:
                Append(name, "w");
                break;
            case 2:
                MoveFileExA(name.c_str(), (name + ".tmp").c_str(), MOVEFILE_REPLACE_EXISTING);
                MoveFileExA((name + ".tmp").c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING);
                break;
            case 3:
                DeleteFileA(name.c_str());
                Append(name, "again");
                break;
            }
            ++changes;
            // Unpaced, the changes alone keep Wine's server busy.
            Sleep(1);
        }
    });

    EXPECT_TRUE(writer.Started());
    const DWORD start = GetTickCount();
    std::atomic<int> armed(0), watched(0), refused(0), seen(0), cycles(0);
    std::vector<std::unique_ptr<NativeThread>> watchers;
    for (int t = 0; t < kWatchers; ++t) {
        watchers.emplace_back(new NativeThread([&, t] {
            std::minstd_rand random(100 + t);
            for (int i = 0; i < kCycles && GetTickCount() - start < kBoundMs; ++i) {
                ++cycles;
                unsigned char* area = flags + page * (size_t(t) * kCycles + i);
                bool* flag = reinterpret_cast<bool*>(area);
                const WatchedDir& dir = *dirs[random() % kDirs];
                WatchData* data = WatchFile((dir / FileName(random() % kFiles).c_str()).c_str(), flag);
                if (!data) {
                    ++refused;  // caught between a delete and its re-creation
                } else {
                    ++watched;
                    // Stopped at once, about when its first read starts, or
                    // once it reads, after a change or a while.
                    const volatile bool* pending = &data->pending;
                    const volatile bool* changed = flag;
                    switch (random() % 3) {
                    case 0:
                        break;
                    case 1:
                        SwitchToThread();
                        break;
                    case 2:
                        WaitUntil([pending] { return *pending; }, 100);
                        WaitUntil([changed] { return *changed; }, random() % 10);
                        break;
                    }
                    if (data->pending) ++armed;
                    StopWatching(data);
                    if (*flag) ++seen;
                }
                DWORD old;
                VirtualProtect(area, page, PAGE_NOACCESS, &old);
            }
        }));
        EXPECT_TRUE(watchers.back()->Started());
    }
    for (std::unique_ptr<NativeThread>& w : watchers) w->Join();
    writing = false;
    writer.Join();
    printf("%d cycles in %lu ms: %d watched (%d reading when stopped, %d saw a change), %d refused; %d changes made\n",
           cycles.load(), GetTickCount() - start, watched.load(), armed.load(), seen.load(), refused.load(),
           changes.load());
    EXPECT_EQ(kWatchers * kCycles, cycles.load()) << "not done within the bound";
    EXPECT_GT(watched.load(), kWatchers * kCycles / 2);
    EXPECT_GT(armed.load(), kWatchers * kCycles / 10);
    EXPECT_GT(seen.load(), 0) << "the watches never saw a change";

    // More changes after every stop, until each directory's sentinel has
    // seen its own; any that reached a stopped flag would have ended us.
    for (const std::unique_ptr<WatchedDir>& dir : dirs) {
        for (int f = 0; f < kFiles; ++f) Append(*dir / FileName(f).c_str(), "late");
        EXPECT_TRUE(dir->Settled());
    }
    // Every stopped record is freed and its directory closed.
    EXPECT_TRUE(WaitUntil([&] { return ListedCount() == listedBefore; })) << ListedCount();
    EXPECT_TRUE(WaitUntil([&] { return HandleCount() == handlesBefore; }))
        << HandleCount() << " handles against " << handlesBefore;
    EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
