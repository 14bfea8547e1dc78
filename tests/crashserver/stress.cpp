// Hostile rounds against one crash server, for a person to run under load
// (tests/crashserver/stress.sh); not part of the test suite. Each round makes
// a server for a well-behaved game that waits, suspended, while dying games
// on its pipe each ask for a dump and end 0, 2, ... ms later, as a watchdog
// would end them. Then the well-behaved game registers and asks for its dump,
// which must come within the bound; and the server is destroyed, which must
// end within its own bounds.
//
//   crashserver_stress.exe [--rounds=N] [--dying=N] [--together=N] [--beside=MS] [--hold]
//
// --together=N starts the dying games N at a time instead of one by one.
// --beside=MS starts them all at once and lets the well-behaved game go MS ms
// later, while their dumps are still being written, instead of after they
// have ended; its dump must then come within 5 seconds.
// --hold keeps the process alive after a failed round, or while the game has
// waited long for its dump, so that a debugger can be attached; its pid is
// printed. A held stall goes on once a file "stress-go-on" exists in the
// current directory.
// One line per round; the last line is "rounds=N failed=M".
#include <windows.h>
#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gamesession.h"
#include "responder.h"

using namespace crashtest;

namespace {

const DWORD kDumpBoundMs = 20000;
// The game's dump beside dying games: it must not wait for theirs.
const DWORD kBesideBoundMs = 5000;
const DWORD kDestroyBoundMs = 15000;
// With --hold, a game that has waited this long for its dump is held for a
// debugger, and the program goes on once this file exists.
const DWORD kStallMs = 12000;
const char kGoOn[] = "stress-go-on";

struct Options {
    int rounds = 20;
    int dying = 20;
    int together = 1;
    int besideMs = -1;  // none: the game goes once the dying games have ended
    bool hold = false;
};

// The size of each file in `dir`, read from the directory: a dump still
// being written is open without sharing and cannot be opened to be read.
std::string Sizes(const std::string& dir) {
    std::string out;
    for (const std::string& name : ListFiles(dir)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        ZeroMemory(&data, sizeof data);
        GetFileAttributesExA((dir + name).c_str(), GetFileExInfoStandard, &data);
        out += " " + name.substr(name.size() > 12 ? name.size() - 12 : 0) + "=" + std::to_string(data.nFileSizeLow);
    }
    return out.empty() ? " none" : out;
}

// One round; prints its line and returns whether it went well.
bool Round(int round, const Options& o) {
    const DWORD start = GetTickCount();
    // A held game waits for as long as a person may need.
    const DWORD gameWaitMs = o.hold ? 600000 : kDumpBoundMs;
    // The server knows its game, as the helper's does.
    ServerOptions options;
    options.forTheGame = true;
    std::unique_ptr<Session> s(new Session("--wait-ms=" + std::to_string(gameWaitMs) + " register dump", options));
    if (!s->serving) {
        printf("round %d: the server did not start\n", round);
        return false;
    }
    const std::string pipe = "--pipe=" + std::to_string(s->game.pid()) + " ";
    int killed = 0, odd = 0;
    const DWORD boundMs = o.besideMs >= 0 ? kBesideBoundMs : kDumpBoundMs;
    // Beside: all dying games at once, and the game goes while they die.
    std::vector<std::unique_ptr<Game>> dying;
    DWORD served = 0;
    if (o.besideMs >= 0) {
        for (int i = 0; i < o.dying; ++i) {
            dying.emplace_back(new Game(pipe + "--wait-ms=20000 register dump-kill=" + std::to_string(2 * (i % 21))));
            dying.back()->Resume();
        }
        Sleep(static_cast<DWORD>(o.besideMs));
        served = GetTickCount();
        s->game.Resume();
    }
    for (int first = 0; o.besideMs < 0 && first < o.dying; first += o.together) {
        std::vector<std::unique_ptr<Game>> batch;
        for (int i = first; i < first + o.together && i < o.dying; ++i) {
            batch.emplace_back(new Game(pipe + "--wait-ms=20000 register dump-kill=" + std::to_string(2 * (i % 20))));
            batch.back()->Resume();
        }
        for (auto& g : batch) {
            const DWORD code = g->WaitExit(30000);
            if (code == 9) ++killed;
            else ++odd;
        }
    }

    if (o.besideMs < 0) {
        served = GetTickCount();
        s->game.Resume();
    }
    const bool stalled = o.hold && WaitForSingleObject(s->game.process(), kStallMs) == WAIT_TIMEOUT;
    if (stalled) {
        // Still waiting for its dump: hold here, while it waits, for a
        // debugger to see the server's threads.
        printf("round %d: STALLED after %lu ms; holding pid %lu until %s exists\n", round, GetTickCount() - served,
               GetCurrentProcessId(), kGoOn);
        fflush(stdout);
        while (GetFileAttributesA(kGoOn) == INVALID_FILE_ATTRIBUTES) Sleep(500);
    }
    const DWORD code = s->game.WaitExit(gameWaitMs + 10000);
    const std::vector<std::string> report = s->game.Report();
    const std::string dumpLine = LineStartingWith(report, "dump ");
    const bool dumped = dumpLine.compare(0, 7, "dump ok") == 0;
    const DWORD gameMs = GetTickCount() - served;
    for (auto& g : dying) {
        const DWORD dyingCode = g->WaitExit(30000);
        if (dyingCode == 9) ++killed;
        else ++odd;
    }
    const std::string files = Sizes(s->dumpDir);

    bool ok = dumped && code == 0 && gameMs <= boundMs;
    if (!ok) {
        printf("round %d: FAILED game exit=%lu after %lu ms, report:", round, code, gameMs);
        for (const std::string& line : report) printf(" [%s]", line.c_str());
        printf(" files:%s\n", files.c_str());
        fflush(stdout);
        if (o.hold && !stalled) {
            printf("holding pid %lu (wine pid) for a debugger\n", GetCurrentProcessId());
            fflush(stdout);
            Sleep(INFINITE);
        }
    }

    const DWORD destroying = GetTickCount();
    s.reset();
    const DWORD destroyMs = GetTickCount() - destroying;
    if (destroyMs > kDestroyBoundMs) ok = false;
    // What dumps of dying games leave behind shows as memory that grows from
    // round to round.
    PROCESS_MEMORY_COUNTERS memory;
    ZeroMemory(&memory, sizeof memory);
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    printf("round %d: %s killed=%d odd=%d game=%lums destroy=%lums total=%lums commit=%luKiB\n", round,
           ok ? "ok" : "FAILED", killed, odd, gameMs, destroyMs, GetTickCount() - start,
           static_cast<unsigned long>(memory.PagefileUsage / 1024));
    fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strncmp(a, "--rounds=", 9)) o.rounds = atoi(a + 9);
        else if (!strncmp(a, "--dying=", 8)) o.dying = atoi(a + 8);
        else if (!strncmp(a, "--together=", 11)) o.together = atoi(a + 11) > 0 ? atoi(a + 11) : 1;
        else if (!strncmp(a, "--beside=", 9)) o.besideMs = atoi(a + 9) >= 0 ? atoi(a + 9) : 0;
        else if (!strcmp(a, "--hold")) o.hold = true;
        else {
            fprintf(stderr, "crashserver_stress: unknown argument %s\n", a);
            return 2;
        }
    }
    int failed = 0;
    for (int r = 1; r <= o.rounds; ++r)
        if (!Round(r, o)) ++failed;
    printf("rounds=%d failed=%d\n", o.rounds, failed);
    return failed ? 1 : 0;
}
