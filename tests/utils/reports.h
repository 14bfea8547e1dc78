// Collects what the assert handler reports, without boxes, so a test can
// check which checks fired.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tarnkellib/misc/asserthandler.h"

namespace utilstest {

inline std::vector<std::string>& ReportLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void __cdecl RecordReport(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    ReportLines().push_back(line);
}

// Reports go to ReportLines() from now on, and no box is shown.
inline void CaptureReports() {
    tarnkellib::AssertNoDialogs = 1;
    tarnkellib::AssertAutoIgnore = 0;
    tarnkellib::AssertLogCallback = RecordReport;
    ReportLines().clear();
}

// The reports since the last call, taken.
inline std::vector<std::string> TakeReports() {
    std::vector<std::string> lines;
    lines.swap(ReportLines());
    return lines;
}

// "assert <expression>, File: <file>, Line: <n>\n" starts with this.
inline std::string ReportOf(const char* expression) { return std::string("assert ") + expression + ", File: "; }

}  // namespace utilstest
