// Collects what the assert handler reports, without boxes, so a test can
// check which checks fired. Safe to report from any thread.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// From now on reports go to the collection and no box is shown; the
// collection starts empty.
void CaptureReports();

// The reports collected since the last call, each a formatted log-callback
// line such as "assert <expression>, File: <file>, Line: <n>\n".
std::vector<std::string> TakeReports();

// The start of the line a report of `expression` gives.
inline std::string ReportOf(const char* expression) { return std::string("assert ") + expression + ", File: "; }

}  // namespace testsupport
