// Collects what the assert handler reports, without boxes, so a test can
// check which checks fired.
#pragma once

#include <string>
#include <vector>

#include "assertrecorder.h"

namespace utilstest {

// Reports are recorded from now on, and no box is shown.
inline void CaptureReports() { testsupport::AssertRecorder::Start(); }

// The reports since the last call, taken.
inline std::vector<std::string> TakeReports() { return testsupport::AssertRecorder::Take(); }

// "assert <expression>, File: <file>, Line: <n>\n" starts with this.
inline std::string ReportOf(const char* expression) { return std::string("assert ") + expression + ", File: "; }

}  // namespace utilstest
