#include "watchtest.h"

#include <tlhelp32.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>

#include "responder.h"

namespace watchtest {

using namespace tarnkellib;

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return done();
        Sleep(1);
    }
    return true;
}

bool WaitForFlag(const volatile bool* flag, DWORD timeoutMs) {
    return WaitUntil([flag] { return *flag; }, timeoutMs);
}

bool Append(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "ab");
    if (!f) return false;
    const bool written = fputs(text, f) >= 0;
    return fclose(f) == 0 && written;
}

int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    // Wine answers 0 for every process, and its list of the system's handles
    // can bring its server down while other processes come and go. Its
    // handles are small multiples of 4, each new one in the lowest free
    // slot: probe them until a long run of free slots.
    const uintptr_t kFreeRun = 4 * 1024;
    uintptr_t lastUsed = 0;
    for (uintptr_t value = 4; value - lastUsed <= kFreeRun * 4; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            lastUsed = value;
        }
    }
    return count;
}

bool Listed(const WatchData* data) {
    if (WaitForSingleObject(FilesToWatchMutex, 10000) != WAIT_OBJECT_0) return true;
    const std::vector<WatchData*>& v = FilesToWatch.v;
    const bool listed = std::find(v.begin(), v.end(), data) != v.end();
    ReleaseMutex(FilesToWatchMutex);
    return listed;
}

WatchThreadHeld::WatchThreadHeld() {
    Events* events = new Events{CreateEventA(NULL, TRUE, FALSE, NULL), CreateEventA(NULL, TRUE, FALSE, NULL),
                                CreateEventA(NULL, TRUE, FALSE, NULL)};
    // Completions queued before this call run first, so the thread is held
    // behind every change already made.
    if (events->inside && events->release && events->left && WatchThreadHandle &&
        QueueUserAPC(Hold, WatchThreadHandle, ULONG_PTR(events))) {
        events_ = events;
        held_ = WaitForSingleObject(events->inside, 10000) == WAIT_OBJECT_0;
        return;
    }
    for (HANDLE h : {events->inside, events->release, events->left})
        if (h) CloseHandle(h);
    delete events;
}

WatchThreadHeld::~WatchThreadHeld() {
    if (!events_) return;
    SetEvent(events_->release);
    if (!held_ || WaitForSingleObject(events_->left, 40000) != WAIT_OBJECT_0) return;
    CloseHandle(events_->inside);
    CloseHandle(events_->release);
    CloseHandle(events_->left);
    delete events_;
}

void CALLBACK WatchThreadHeld::Hold(ULONG_PTR param) {
    const Events* events = reinterpret_cast<const Events*>(param);
    SetEvent(events->inside);
    // Not alertable: no completion runs here. Bounded, so that a test that
    // fails on the way cannot stop watching for good.
    WaitForSingleObject(events->release, 30000);
    SetEvent(events->left);
}

WatchedDir::WatchedDir(const char* prefix) : dir_(testsupport::MakeTempDir(prefix)) {
    if (!dir_.empty() && Append(dir_ + "sentinel.txt", "s")) sentinel_ = WatchFile((dir_ + "sentinel.txt").c_str(), &sentinelFlag_);
}

WatchedDir::~WatchedDir() { StopWatching(sentinel_); }

bool WatchedDir::SentinelSeen(DWORD timeoutMs) {
    if (!sentinel_) return false;
    SetChanged(sentinel_, false);
    return Append(dir_ + "sentinel.txt", "s") && WaitForFlag(&sentinelFlag_, timeoutMs);
}

bool WatchedDir::Armed(const std::vector<const WatchData*>& records) {
    // `pending` is set inside the watch thread's servicing, which ends before
    // any completion runs: the sentinel's flag then comes after every read
    // that servicing started.
    for (const WatchData* data : records) {
        const volatile bool* pending = &data->pending;
        if (!WaitUntil([pending] { return *pending; })) return false;
    }
    return WaitUntil([this] { return SentinelSeen(200); });
}

bool WatchedDir::Settled() { return SentinelSeen(10000) && SentinelSeen(10000); }

}  // namespace watchtest
