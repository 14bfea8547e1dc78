// Packing a crash dump into memory, timed.
//
//   archivewriter_bench make <file> <MiB>   writes a full-memory minidump of a
//       child process that holds game-like data, cut to exactly <MiB> MiB
//   archivewriter_bench pack <file> <runs>  packs the file with CompressArchive
//       <runs> times and prints "seconds=<best> size=<archive bytes>"
//   archivewriter_bench child <event>       the process that is dumped
#include <windows.h>
#include <dbghelp.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "7zCrc.h"
#include "archivewriter.h"
#include "linkcodecs.h"

namespace {

// What a game keeps on its heap, roughly: entity records with floats and
// pointers, text, image data with gradients and noise, and zeroed buffers.
struct Entity {
    // Filled by FillGameData: position follows a sine wave with up to 0.99 of noise, velocity lies
    // between -4.0 and 4.0, and orientation is always set to 1,0,0,0.
    float position[3];
    float velocity[3];
    float orientation[4];
    unsigned id;
    unsigned flags;
    // Points at the following record in the same 1 MiB block, so the dump holds real pointers; the
    // last record in a block holds NULL.
    Entity* next;
    char name[24];
};

// Linear congruential step on the caller's state, wrapping modulo 2^32 as unsigned arithmetic; the
// low 8 bits are dropped, so every result is below 2^24.
unsigned Random(unsigned& state) {
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

// Appends `megabytes` blocks of 1 MiB, choosing the kind by block index modulo 4: entities, text,
// image, mostly zero. For example, 48 blocks give 12 of each kind.
void FillGameData(std::vector<std::vector<char>>& blocks, size_t megabytes) {
    // Fixed seed: every make fills the child with the same bytes, so pack timings of different
    // dumps stay comparable.
    unsigned state = 2805;
    static const char* const words[] = {"player", "spawn", "level", "lobby", "weapon", "texture", "sound",
                                        "loaded", "frame", "network", "packet", "chat", "score", "team"};
    for (size_t block = 0; block < megabytes; ++block) {
        std::vector<char> data(1 << 20);
        switch (block % 4) {
        case 0: {  // entities
            Entity* e = reinterpret_cast<Entity*>(data.data());
            // With 8-byte pointers sizeof(Entity) is 80, giving 13107 records and a 16-byte zero
            // tail; with 4-byte pointers it is 76, giving 13797 records.
            const size_t n = data.size() / sizeof(Entity);
            for (size_t i = 0; i < n; ++i) {
                for (int k = 0; k < 3; ++k) e[i].position[k] = 100.0f * sinf((float)(i + k) * 0.01f) + (Random(state) % 100) * 0.01f;
                // Random % 2001 gives 0..2000; subtracting 1000 and dividing by 250 maps that to
                // -4.0..4.0.
                for (int k = 0; k < 3; ++k) e[i].velocity[k] = (float)((int)(Random(state) % 2001) - 1000) / 250.0f;
                e[i].orientation[0] = 1.0f;
                e[i].orientation[1] = e[i].orientation[2] = e[i].orientation[3] = 0.0f;
                // Unique across blocks: block 4 with n = 13107 starts at id 52428.
                e[i].id = (unsigned)(block * n + i);
                e[i].flags = Random(state) % 8;
                e[i].next = i + 1 < n ? &e[i + 1] : NULL;
                // snprintf truncates a long name to 23 characters plus the terminator.
                snprintf(e[i].name, sizeof e[i].name, "%s_%u", words[Random(state) % 14], e[i].id);
            }
            break;
        }
        case 1: {  // text
            size_t at = 0;
            // Stops while at least 81 bytes remain, so the 80-byte limit never reaches past the
            // vector. Each line is at most 33 characters, so `at` advances by its exact length and
            // overwrites the previous terminator. The tail stays zero.
            while (at + 80 < data.size()) {
                at += snprintf(&data[at], 80, "[%02u:%02u:%02u] %s %s %u\n", Random(state) % 24, Random(state) % 60,
                               Random(state) % 60, words[Random(state) % 14], words[Random(state) % 14],
                               Random(state) % 100000);
            }
            break;
        }
        case 2: {  // image data
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = (char)(((i & 0x3FF) >> 2) + (Random(state) % 16));
            break;
        }
        default:  // zeroed buffers, partly used
            // Only the first eighth (128 KiB) is random; the rest keeps the zeros the vector was
            // constructed with.
            for (size_t i = 0; i < data.size() / 8; ++i) data[i] = (char)(Random(state) & 0xFF);
            break;
        }
        blocks.push_back(std::move(data));
    }
}

// Runs in the process that gets dumped. The 48 MiB stay live while it sleeps, so they appear in
// the full-memory dump.
int Child(const char* eventName) {
    std::vector<std::vector<char>> blocks;
    FillGameData(blocks, 48);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    // Exit code 2 ends the process, which Make's wait on the process handle notices.
    if (!ready) return 2;
    SetEvent(ready);
    CloseHandle(ready);
    // Ended by the parent once the dump is written.
    Sleep(INFINITE);
    return 0;
}

// The dump must reach `megabytes` MiB; it is cut to exactly that size so that pack always works on
// an input of known length.
int Make(const char* path, unsigned megabytes) {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, MAX_PATH);
    char eventName[64];
    // The parent's pid in the name keeps concurrent runs from sharing one event.
    snprintf(eventName, sizeof eventName, "archivewriter-bench-%lu", GetCurrentProcessId());
    // Manual-reset and initially unsignaled, so the child's single SetEvent stays visible.
    HANDLE ready = CreateEventA(NULL, TRUE, FALSE, eventName);
    std::string command = std::string("\"") + self + "\" child " + eventName;
    STARTUPINFOA si = {sizeof si};
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "cannot start the child: %lu\n", GetLastError());
        return 1;
    }
    HANDLE waits[2] = {ready, pi.hProcess};
    // Only index 0, the ready event, counts as success. A child that exits first returns index 1,
    // and a timeout after 2 minutes also fails.
    if (WaitForMultipleObjects(2, waits, FALSE, 120000) != WAIT_OBJECT_0) {
        fprintf(stderr, "the child did not get ready\n");
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    BOOL dumped = file != INVALID_HANDLE_VALUE &&
                  MiniDumpWriteDump(pi.hProcess, pi.dwProcessId, file, MiniDumpWithFullMemory, NULL, NULL, NULL);
    // The child is ended whether or not the dump worked; the parent waits up to 10 s for its exit.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
    if (!dumped) {
        fprintf(stderr, "the dump failed: %lu\n", GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        return 1;
    }
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    // Shifted as LONGLONG so that large MiB counts do not overflow 32 bits: 40 gives 41943040.
    const LONGLONG want = (LONGLONG)megabytes << 20;
    if (size.QuadPart < want) {
        fprintf(stderr, "the dump has only %lld bytes\n", size.QuadPart);
        CloseHandle(file);
        return 1;
    }
    LARGE_INTEGER end;
    end.QuadPart = want;
    // Moving the pointer to `want` and calling SetEndOfFile truncates the file there.
    SetFilePointerEx(file, end, NULL, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
    printf("dump=%lld bytes, cut to %lld\n", size.QuadPart, want);
    return 0;
}

int Pack(const char* path, int runs) {
    // Setup runs once before timing, so each timed run covers only CompressArchive.
    CrcGenerateTable();
    LinkCodecsAndFormats();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Any real time replaces this start value. With runs <= 0 it is printed unchanged, with size
    // 0.
    double best = 1e30;
    size_t archiveSize = 0;
    for (int i = 0; i < runs; ++i) {
        std::vector<unsigned char> data;
        LARGE_INTEGER start, stop;
        QueryPerformanceCounter(&start);
        // One path, passed as a one-element array.
        const bool packed = CompressArchive(data, &path, 1);
        QueryPerformanceCounter(&stop);
        if (!packed) {
            fprintf(stderr, "CompressArchive failed\n");
            return 1;
        }
        const double seconds = (double)(stop.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
        // The best, minimal time is kept; the size comes from the last run, and `data` starts
        // empty on each run.
        if (seconds < best) best = seconds;
        archiveSize = data.size();
    }
    printf("seconds=%.3f size=%u\n", best, (unsigned)archiveSize);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "child" is the mode that Make starts this same executable in. atoi turns a non-numeric count
    // into 0.
    if (argc == 3 && strcmp(argv[1], "child") == 0) return Child(argv[2]);
    if (argc == 4 && strcmp(argv[1], "make") == 0) return Make(argv[2], (unsigned)atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "pack") == 0) return Pack(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: archivewriter_bench make <file> <MiB> | pack <file> <runs>\n");
    return 2;
}
