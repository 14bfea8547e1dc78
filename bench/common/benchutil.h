// Small pieces every benchmark program needs: where it lies, a clock and a
// median. Header-only; the benchmarks include it from bench/common.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

// The directory holding this program (build/bin), with a trailing '\'.
inline std::string ExeDir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    const std::string full(path, n);
    return full.substr(0, full.find_last_of("\\/") + 1);
}

// `prog --hold`: reads its input until it ends, then the program exits. A
// benchmark's script keeps one such process up through all its timed runs,
// so that none of them pays for starting the Wine server.
inline bool HoldIfAsked(int argc, char** argv) {
    if (argc != 2 || strcmp(argv[1], "--hold") != 0) return false;
    char buffer[256];
    while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    return true;
}

inline double NowSeconds() {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
