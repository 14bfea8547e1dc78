// Change latency of file watching. 200 files in one directory; one of them,
// in a fixed random order, is written and the time until its flag is seen
// is taken. The same writes are timed through WatchFile (all 200 watched)
// and through a bare ReadDirectoryChangesW loop on the directory (one read
// of the same size and filter, re-armed by its completion routine on a
// thread of its own), in alternating blocks so that only one of them reads
// at a time. Prints both medians and their ratio; then the watch thread's
// CPU time over 10 s without changes, all 200 files watched.
// Usage: filewatch_bench [blocks] [writes per block]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "benchutil.h"
#include "tarnkellib/misc/filewatch.h"

using namespace tarnkellib;

namespace {

const double kTarget = 1.2;
const int kFiles = 200;
const double kSeenBound = 5.0;  // seconds a write may take to be seen

std::string Dir;

std::string FileName(int i) {
    char name[32];
    snprintf(name, sizeof name, "watched-%03d.txt", i);
    return name;
}

bool Write(int i) {
    FILE* f = fopen((Dir + FileName(i)).c_str(), "ab");
    if (!f) return false;
    fputs("x", f);
    return fclose(f) == 0;
}

// The time from the start of a write of file i until *seen holds; negative
// when it never did.
double TimeWrite(int i, const volatile bool* seen) {
    const double start = bench::NowSeconds();
    if (!Write(i)) return -1;
    for (;;) {
        if (*seen) return bench::NowSeconds() - start;
        if (bench::NowSeconds() - start > kSeenBound) return -1;
        YieldProcessor();
    }
}

// Lets what a write stirred up die down before the next one.
void Quiet() { Sleep(20); }

struct Ours {
    bool flags[kFiles];
    WatchData* data[kFiles];

    bool Start() {
        for (int i = 0; i < kFiles; ++i) {
            data[i] = WatchFile((Dir + FileName(i)).c_str(), &flags[i]);
            if (!data[i]) return false;
        }
        // Every first read is outstanding once the watch thread has served them.
        for (int i = 0; i < kFiles; ++i) {
            const double start = bench::NowSeconds();
            while (!*static_cast<volatile bool*>(&data[i]->pending))
                if (bench::NowSeconds() - start > kSeenBound) return false;
                else Sleep(1);
        }
        Quiet();
        return true;
    }
    double Time(int i) {
        SetChanged(data[i], false);
        const double t = TimeWrite(i, &flags[i]);
        Quiet();
        return t;
    }
    void Stop() {
        for (int i = 0; i < kFiles; ++i) StopWatching(data[i]);
        Quiet();
    }
};

// The bare loop: one directory handle, one read outstanding, re-armed by its
// completion routine, which looks for the name being waited for.
struct Bare {
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE stop = NULL, thread = NULL;
    DWORD buffer[64];
    OVERLAPPED overlapped;
    wchar_t target[64];
    volatile bool seen = false;
    volatile bool reading = false;

    static void CALLBACK Completion(DWORD error, DWORD bytes, OVERLAPPED* o) {
        Bare* self = static_cast<Bare*>(o->hEvent);
        if (error != 0 && error != ERROR_NOTIFY_ENUM_DIR) {
            self->reading = false;
            return;
        }
        const BYTE* p = reinterpret_cast<const BYTE*>(self->buffer);
        for (DWORD offset = 0; bytes && offset + 12 <= bytes;) {
            FILE_NOTIFY_INFORMATION info;
            memcpy(&info, p + offset, 12);
            const size_t length = wcslen(self->target);
            if (info.FileNameLength == length * 2 && offset + 12 + info.FileNameLength <= bytes &&
                _wcsnicmp(reinterpret_cast<const wchar_t*>(p + offset + 12), self->target, length) == 0)
                self->seen = true;
            if (info.NextEntryOffset == 0) break;
            offset += info.NextEntryOffset;
        }
        self->Read();
    }
    void Read() {
        overlapped = OVERLAPPED();
        overlapped.hEvent = this;
        reading = ReadDirectoryChangesW(dir, buffer, sizeof buffer, FALSE, 0x59, NULL, &overlapped, Completion) != 0;
    }
    static DWORD WINAPI Loop(void* p) {
        Bare* self = static_cast<Bare*>(p);
        self->Read();
        while (WaitForSingleObjectEx(self->stop, INFINITE, TRUE) != WAIT_OBJECT_0) {
        }
        CloseHandle(self->dir);
        // The cancelled read's completion runs before the buffer goes.
        while (self->reading) SleepEx(INFINITE, TRUE);
        return 0;
    }
    bool Start() {
        dir = CreateFileA(Dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        stop = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (dir == INVALID_HANDLE_VALUE || !stop) return false;
        thread = CreateThread(NULL, 0, Loop, this, 0, NULL);
        const double start = bench::NowSeconds();
        while (!reading)
            if (!thread || bench::NowSeconds() - start > kSeenBound) return false;
            else Sleep(1);
        Quiet();
        return true;
    }
    double Time(int i) {
        const std::string name = FileName(i);
        for (size_t k = 0; k <= name.size(); ++k) target[k] = wchar_t(name[k]);
        seen = false;
        const double t = TimeWrite(i, &seen);
        Quiet();
        return t;
    }
    void Stop() {
        SetEvent(stop);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(stop);
    }
};

int Fail(const char* what) {
    fprintf(stderr, "filewatch_bench: %s (error %lu)\n", what, GetLastError());
    printf("ratio=nan target<=%.2f\n", kTarget);
    return 1;
}

double Milliseconds(const FILETIME& kernel, const FILETIME& user) {
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return double(k.QuadPart + u.QuadPart) / 1e4;
}

bool ThreadMilliseconds(HANDLE thread, double* ms) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return false;
    *ms = Milliseconds(kernel, user);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? atoi(argv[1]) : 10;
    const int writes = argc > 2 ? atoi(argv[2]) : 20;
    if (blocks <= 0 || writes <= 0) return Fail("bad counts");

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    Dir = std::string(temp) + "filewatch-bench-" + std::to_string(GetCurrentProcessId()) + "\\";
    if (!CreateDirectoryA(Dir.c_str(), NULL)) return Fail("cannot make the directory");
    for (int i = 0; i < kFiles; ++i)
        if (!Write(i)) return Fail("cannot write a file");

    static Ours ours;
    static Bare bare;
    std::vector<double> oursTimes, bareTimes;
    srand(12345);
    for (int b = 0; b < blocks; ++b) {
        std::vector<int> order;
        for (int w = 0; w < writes; ++w) order.push_back(rand() % kFiles);
        // Which side goes first alternates too.
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (b % 2 == 0);
            if (oursNow ? !ours.Start() : !bare.Start()) return Fail(oursNow ? "WatchFile" : "the bare loop");
            for (int i : order) {
                const double t = oursNow ? ours.Time(i) : bare.Time(i);
                if (t < 0) return Fail(oursNow ? "a write WatchFile never saw" : "a write the bare loop never saw");
                (oursNow ? oursTimes : bareTimes).push_back(t);
            }
            oursNow ? ours.Stop() : bare.Stop();
        }
    }
    const double oursMedian = bench::Median(oursTimes), bareMedian = bench::Median(bareTimes);
    printf("change latency, %d watched files in one directory, median of %zu writes each:\n", kFiles,
           oursTimes.size());
    printf("  bare ReadDirectoryChangesW loop: %8.1f us\n", bareMedian * 1e6);
    printf("  WatchFile:                       %8.1f us\n", oursMedian * 1e6);

    if (!ours.Start()) return Fail("WatchFile");
    double before = 0, after = 0;
    if (!ThreadMilliseconds(WatchThreadHandle, &before)) return Fail("GetThreadTimes");
    Sleep(10000);
    if (!ThreadMilliseconds(WatchThreadHandle, &after)) return Fail("GetThreadTimes");
    ours.Stop();
    printf("watch thread CPU time over 10 s without changes, %d files watched: %.1f ms (target 0)\n", kFiles,
           after - before);

    for (int i = 0; i < kFiles; ++i) DeleteFileA((Dir + FileName(i)).c_str());
    RemoveDirectoryA(Dir.c_str());
    printf("ratio=%.2f target<=%.2f\n", oursMedian / bareMedian, kTarget);
    return 0;
}
