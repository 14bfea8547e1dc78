// Log throughput. Morvatil.exe streams the same log lines, one message each,
// into a log file in two ways, round by round in turn:
//   - through MorvatilHelper.exe, which it starts as the game does;
//   - through a bare reader: this program, run as a second process, makes
//     the log pipe, reads it with plain blocking reads and appends the text
//     to the file as the helper does.
// Each round is timed from the game's first line to the reader's end (its
// file closed), medians compared. Then the helper's CPU time while its game
// sits idle for 10 s.
//   logthroughput.exe [rounds]
//   logthroughput.exe --bare <game pid>     (the bare reader)
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "benchutil.h"

namespace {

const double kTarget = 0.90;
const DWORD kStepMs = 120000;

int Fail(const char* what) {
    fprintf(stderr, "logthroughput: %s (error %lu)\n", what, GetLastError());
    printf("ratio=nan target>=%.2f\n", kTarget);
    return 1;
}

// The bare reader: the log pipe as the helper makes it, read with blocking
// reads; the first message names the file, the rest is appended in text mode.
int BareReader(const char* pidText) {
    const std::wstring name = L"\\\\.\\pipe\\MorvatilLogPipe-" + std::to_wstring(strtoul(pidText, NULL, 10));
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
    static char buffer[65538];
    FILE* file = NULL;
    DWORD read = 0;
    while (ReadFile(pipe, buffer, 65537, &read, NULL)) {
        if (read <= 2) continue;
        const DWORD len = static_cast<unsigned char>(buffer[0]) | static_cast<unsigned char>(buffer[1]) << 8;
        buffer[std::min<DWORD>(read, 2 + len)] = 0;
        if (!file)
            file = fopen(buffer + 2, "a");
        else
            fputs(buffer + 2, file);
    }
    if (file) fclose(file);
    CloseHandle(pipe);
    return 0;
}

struct Game {
    PROCESS_INFORMATION pi;
    std::string report;
    std::string log;
    HANDLE ready = NULL;
    HANDLE go = NULL;
};

// Starts the game: `before` runs first (connecting and naming its log), then
// it signals that it is ready and waits for the go before `after`.
bool Launch(const std::string& dir, const std::string& before, const std::string& after, Game* game) {
    static int serial = 0;
    ++serial;
    const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial);
    const std::string ready = "MorvatilLogBenchReady-" + tag;
    const std::string go = "MorvatilLogBenchGo-" + tag;
    game->ready = CreateEventA(NULL, TRUE, FALSE, ready.c_str());
    game->go = CreateEventA(NULL, TRUE, FALSE, go.c_str());
    game->report = dir + "report-" + tag + ".txt";
    game->log = dir + "game-" + tag + ".log";
    std::string line = "\"" + bench::ExeDir() + "Morvatil.exe\" --report=\"" + game->report + "\" --wait-ms=" +
                       std::to_string(kStepMs) + " --log=\"" + game->log + "\" " + before + " signal=" + ready +
                       " wait=" + go + " " + after;
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    return CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, dir.c_str(), &si, &game->pi) != FALSE;
}

bool WaitReady(const Game& game) {
    HANDLE waits[2] = {game.ready, game.pi.hProcess};
    return WaitForMultipleObjects(2, waits, FALSE, kStepMs) == WAIT_OBJECT_0;
}

void EndGame(Game* game) {
    if (WaitForSingleObject(game->pi.hProcess, kStepMs) != WAIT_OBJECT_0) TerminateProcess(game->pi.hProcess, 1);
    CloseHandle(game->pi.hThread);
    CloseHandle(game->pi.hProcess);
    CloseHandle(game->ready);
    CloseHandle(game->go);
    DeleteFileA(game->report.c_str());
}

// The helper that the game started, from the game's report.
HANDLE OpenHelper(const Game& game, DWORD* pid) {
    FILE* f = fopen(game.report.c_str(), "r");
    char text[256];
    *pid = 0;
    while (f && fgets(text, sizeof text, f))
        if (sscanf(text, "helper pid=%lu", pid) == 1) break;
    if (f) fclose(f);
    return *pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid) : NULL;
}

HANDLE StartBareReader(DWORD gamePid) {
    std::string line = "\"" + bench::ExeDir() + "logthroughput.exe\" --bare " + std::to_string(gamePid);
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

LONGLONG FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (LONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// One round: seconds from the go to the reader's end, -1 when it failed or
// the log file is not what the game sent.
double Round(const std::string& dir, bool throughHelper, unsigned lines, unsigned lineSize) {
    Game game;
    const std::string before = throughHelper ? "helper register log-connect log-path" : "log-connect log-path";
    const std::string after = "--line-size=" + std::to_string(lineSize) + " log-lines=" + std::to_string(lines);
    if (!Launch(dir, before, after, &game)) return -1;
    HANDLE reader = NULL;
    if (throughHelper) {
        DWORD pid = 0;
        if (WaitReady(game)) reader = OpenHelper(game, &pid);
    } else {
        // The game retries until the reader has made the pipe.
        reader = StartBareReader(game.pi.dwProcessId);
        if (reader && !WaitReady(game)) {
            CloseHandle(reader);
            reader = NULL;
        }
    }
    double seconds = -1;
    if (reader) {
        const double start = bench::NowSeconds();
        SetEvent(game.go);
        if (WaitForSingleObject(reader, kStepMs) == WAIT_OBJECT_0) seconds = bench::NowSeconds() - start;
        CloseHandle(reader);
    }
    EndGame(&game);
    // Every line ends in a line feed, written as CR LF.
    if (FileSize(game.log) != LONGLONG(lines) * (lineSize + 1)) seconds = -1;
    DeleteFileA(game.log.c_str());
    return seconds;
}

// CPU time of all threads of a process, in milliseconds. GetProcessTimes
// gives 0 for other processes under Wine; their threads' times are there.
double ThreadTimesMs(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    double total = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        FILETIME created, exited, kernel, user;
        if (thread && GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
            const ULONGLONG k = (ULONGLONG(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime;
            const ULONGLONG u = (ULONGLONG(user.dwHighDateTime) << 32) | user.dwLowDateTime;
            total += double(k + u) / 10000.0;
        }
        if (thread) CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return total;
}

struct Config {
    unsigned lines;
    unsigned lineSize;
};

// Median seconds of each reader over `rounds` rounds taken in turn; false
// when a round failed.
bool Measure(const std::string& dir, const Config& c, int rounds, double* bareSeconds, double* helperSeconds) {
    std::vector<double> bare, helper;
    for (int i = 0; i < rounds; ++i) {
        const double b = Round(dir, false, c.lines, c.lineSize);
        const double h = Round(dir, true, c.lines, c.lineSize);
        if (b <= 0 || h <= 0) return false;
        bare.push_back(b);
        helper.push_back(h);
    }
    *bareSeconds = bench::Median(bare);
    *helperSeconds = bench::Median(helper);
    return true;
}

// The helper's CPU time in milliseconds over `idleMs` of a game that sits
// idle after naming its log; -1 when it could not be measured.
double IdleHelperCpuMs(const std::string& dir, DWORD idleMs, double* totalMs) {
    Game idle;
    double cpuMs = -1;
    if (Launch(dir, "helper register strings log-connect log-path log-text=idle",
               "sleep=" + std::to_string(idleMs + 2000), &idle) &&
        WaitReady(idle)) {
        DWORD pid = 0;
        HANDLE helper = OpenHelper(idle, &pid);
        if (helper) {
            const double before = ThreadTimesMs(pid);
            SetEvent(idle.go);
            // The game sleeps past this window: the helper waits all along.
            WaitForSingleObject(idle.pi.hProcess, idleMs);
            const double after = ThreadTimesMs(pid);
            if (before >= 0 && after >= 0) cpuMs = after - before;
            *totalMs = after;
            WaitForSingleObject(helper, kStepMs);
            CloseHandle(helper);
        }
    }
    EndGame(&idle);
    DeleteFileA(idle.log.c_str());
    return cpuMs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--bare") == 0) return BareReader(argv[2]);
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds <= 0) return Fail("bad round count");

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + "logthroughput-" + std::to_string(GetCurrentProcessId()) + "\\";
    if (!CreateDirectoryA(dir.c_str(), NULL)) return Fail("cannot make the work directory");
    // No dump is asked for, but the helper wants a logs directory.
    CreateDirectoryA((dir + "logs").c_str(), NULL);

    // Lines as a game logs them, and long messages.
    const Config configs[] = {{20000, 100}, {2000, 4000}};
    double worst = 0;
    printf("reference: a bare message-mode pipe reader appending to the file; median of %d rounds each\n", rounds);
    for (const Config& c : configs) {
        double bare = 0, helper = 0;
        if (!Measure(dir, c, rounds, &bare, &helper)) return Fail("a round failed");
        const double megabytes = double(c.lines) * c.lineSize / 1e6;
        const double ratio = bare / helper;
        printf("%6u messages of %4u bytes (%.1f MB): reference %.2f MB/s, MorvatilHelper %.2f MB/s, ratio %.2f\n",
               c.lines, c.lineSize, megabytes, megabytes / bare, megabytes / helper, ratio);
        if (worst == 0 || ratio < worst) worst = ratio;
    }

    const DWORD idleMs = 10000;
    double totalCpuMs = 0;
    const double idleCpuMs = IdleHelperCpuMs(dir, idleMs, &totalCpuMs);
    if (idleCpuMs >= 0)
        printf("helper CPU time over %lu s of an idle game: %.1f ms (%.1f ms since it started)\n", idleMs / 1000,
               idleCpuMs, totalCpuMs);
    else
        printf("helper CPU time over an idle game: not measured\n");
    RemoveDirectoryA((dir + "logs").c_str());
    RemoveDirectoryA(dir.c_str());

    printf("ratio=%.2f target>=%.2f\n", worst, kTarget);
    return 0;
}
