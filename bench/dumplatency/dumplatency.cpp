// Dump latency. Morvatil.exe registers with a CrashServer in this process and
// asks for a normal dump N times; it times each request from setting its
// dump-request event to seeing its dump-generated event. Between its
// requests this program writes a bare MiniDumpWriteDump of the same game
// process, timed the same way. Prints both medians and their ratio.
#include <windows.h>
#include <dbghelp.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "benchutil.h"
#include "crashserver/crashserver.h"

namespace {

// Upper bound printed beside the ratio; the code itself never compares against it.
const double kTarget = 1.10;
// Limit for each wait on the game: for each ready signal and for its exit.
const DWORD kStepMs = 60000;

int Fail(const char* what) {
    fprintf(stderr, "dumplatency: %s (error %lu)\n", what, GetLastError());
    // A failure still prints a ratio line, as nan, so a script that reads that line always finds
    // one.
    printf("ratio=nan target<=%.2f\n", kTarget);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 20;
    if (runs <= 0) return Fail("bad run count");

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The pid keeps runs apart; CreateDirectoryA fails if the directory already exists.
    const std::string dir = std::string(temp) + "dumplatency-" + std::to_string(GetCurrentProcessId());
    if (!CreateDirectoryA(dir.c_str(), NULL)) return Fail("cannot make the dump directory");
    const std::string report = dir + "\\report.txt";
    const std::string ready = "MorvatilBenchReady-" + std::to_string(GetCurrentProcessId());
    const std::string go = "MorvatilBenchGo-" + std::to_string(GetCurrentProcessId());
    // Auto-reset: each SetEvent releases exactly one wait, so every ready signal matches one turn
    // of the loop.
    HANDLE readyEvent = CreateEventA(NULL, FALSE, FALSE, ready.c_str());
    HANDLE goEvent = CreateEventA(NULL, FALSE, FALSE, go.c_str());

    // The game registers, then takes turns with us: each of its dumps waits
    // for our go, and it says when it is done.
    std::string line = "\"" + bench::ExeDir() + "Morvatil.exe\" --report=\"" + report +
                       "\" --no-exception --wait-ms=60000 register signal=" + ready;
    // With runs = 2 the game's steps are: register signal, wait go, dump signal, wait go, dump
    // signal. The last ready signal is never waited for, and bare and served dumps never overlap.
    for (int i = 0; i < runs; ++i) line += " wait=" + go + " dump signal=" + ready;
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Started suspended so that the server, whose pipe name needs the child's pid, is listening
    // before the game runs.
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &si, &pi))
        return Fail("cannot start Morvatil.exe");

    const std::wstring dumpDir(dir.begin(), dir.end());
    CrashServer* server = new CrashServer(L"\\\\.\\pipe\\MorvatilHelperPipe-" + std::to_wstring(pi.dwProcessId),
                                          NULL, NULL, NULL, NULL, NULL, NULL, NULL, true, &dumpDir,
                                          L"Morvatil-0.1.2805.0-");
    if (!server->Start()) return Fail("cannot start the crash server");
    ResumeThread(pi.hThread);

    // A handle of our own for MiniDumpWriteDump to read the game's memory through.
    HANDLE game = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pi.dwProcessId);
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        if (WaitForSingleObject(readyEvent, kStepMs) != WAIT_OBJECT_0) return Fail("the game did not get ready");
        const std::wstring path = dumpDir + L"\\bare-" + std::to_wstring(i) + L".dmp";
        // Microseconds, the same unit as the report's us= values; the span covers creating,
        // writing and closing the file.
        const double start = bench::NowSeconds() * 1e6;
        // CREATE_NEW fails on an existing file, so each run writes a fresh one.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) return Fail("cannot create a bare dump file");
        const BOOL written = MiniDumpWriteDump(game, pi.dwProcessId, file, MiniDumpNormal, NULL, NULL, NULL);
        CloseHandle(file);
        bare.push_back(bench::NowSeconds() * 1e6 - start);
        if (!written) return Fail("bare MiniDumpWriteDump failed");
        SetEvent(goEvent);
    }
    // The game must have ended before the server is deleted.
    if (WaitForSingleObject(pi.hProcess, kStepMs) != WAIT_OBJECT_0) return Fail("the game did not end");
    delete server;

    std::vector<double> served;
    FILE* f = fopen(report.c_str(), "r");
    char text[512];
    while (f && fgets(text, sizeof text, f)) {
        const char* us = strstr(text, " us=");
        // Only lines starting with "dump ok" that carry " us=" count; "dump ok us=21500.0" adds
        // 21500.
        if (strncmp(text, "dump ok", 7) == 0 && us) served.push_back(strtod(us + 4, NULL));
    }
    if (f) fclose(f);
    // One served figure per run is required, or the medians would compare unequal sets.
    if (served.size() != static_cast<size_t>(runs)) return Fail("the game did not get all its dumps");

    // Leave nothing behind in the temp directory.
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do DeleteFileA((dir + "\\" + data.cFileName).c_str());
        while (FindNextFileA(find, &data));
        FindClose(find);
    }
    // RemoveDirectoryA succeeds only if the deletions emptied the directory.
    RemoveDirectoryA(dir.c_str());

    const double reference = bench::Median(bare);
    const double figure = bench::Median(served);
    printf("reference: bare MiniDumpWriteDump of the game, median of %d: %.1f ms\n", runs, reference / 1000);
    printf("crash server: dump request to dump-generated event, median of %d: %.1f ms\n", runs, figure / 1000);
    // Above 1 means the crash server is slower: 22 ms against 20 ms gives 1.10, exactly at the
    // target.
    printf("ratio=%.2f target<=%.2f\n", figure / reference, kTarget);
    CloseHandle(game);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readyEvent);
    CloseHandle(goEvent);
    return 0;
}
