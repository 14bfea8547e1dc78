/*
 * Collects assert-handler reports in a vector behind an SRW lock. CaptureReports turns dialogs and
 * auto-ignore off, routes the log callback to RecordReport, and empties the vector. TakeReports
 * hands over its contents.
 */
#include "assertreports.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include "tarnkellib/misc/asserthandler.h"

namespace testsupport {

namespace {

SRWLOCK ReportsLock = SRWLOCK_INIT;
std::vector<std::string> Reports;

void __cdecl RecordReport(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a report longer than 2047 characters.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    AcquireSRWLockExclusive(&ReportsLock);
    Reports.push_back(line);
    ReleaseSRWLockExclusive(&ReportsLock);
}

}  // namespace

void CaptureReports() {
    tarnkellib::AssertNoDialogs = 1;
    tarnkellib::AssertAutoIgnore = 0;
    tarnkellib::AssertLogCallback = RecordReport;
    TakeReports();
}

std::vector<std::string> TakeReports() {
    std::vector<std::string> taken;
    AcquireSRWLockExclusive(&ReportsLock);
    // The swap empties the collection under the lock, so each report is returned by exactly one
    // call.
    taken.swap(Reports);
    ReleaseSRWLockExclusive(&ReportsLock);
    return taken;
}

}  // namespace testsupport
