/*
 * Test helpers for the profiler. FakeClock replaces the profiler's tick, counter and frequency
 * sources with functions that read static values, and the test moves those values by hand.
 * StartProfiler captures assert reports, then installs the clock, then calls Prof_init, so the
 * profiler's first readings already come from the fake sources. Node lookups call Prof_traverse
 * again each time into one shared vector that AllNodes clears first, so every returned vector is a
 * fresh snapshot.
 */
#include "proftest.h"

#include "assertreports.h"

namespace proftest {

uint64_t FakeClock::ticks = 1000;
int64_t FakeClock::counter = 1000;
BOOL FakeClock::counter_ok = TRUE;
BOOL FakeClock::frequency_ok = TRUE;

namespace {

uint64_t ReadTicks() {
    return FakeClock::ticks;
}

BOOL WINAPI QueryCounter(LARGE_INTEGER* value) {
    // When the counter query is set to fail, a fixed value unrelated to counter is written, so a
    // caller that ignores the FALSE result does not see the fake time.
    value->QuadPart = FakeClock::counter_ok ? FakeClock::counter : 0x7eadbeef;
    return FakeClock::counter_ok;
}

BOOL WINAPI QueryFrequency(LARGE_INTEGER* value) {
    // 1000000 counts a second matches Spend, which adds ms*1000 counts; a failing query reports a
    // frequency of 0.
    value->QuadPart = FakeClock::frequency_ok ? 1000000 : 0;
    return FakeClock::frequency_ok;
}

std::vector<Prof_Node*> Collected;

void Collect(Prof_Node* node) {
    Collected.push_back(node);
}

}  // namespace

void FakeClock::Install() {
    Prof_tick_source = ReadTicks;
    Prof_query_counter = QueryCounter;
    Prof_query_frequency = QueryFrequency;
}

void FakeClock::Spend(double ms) {
    // Adding 0.5 before the cast rounds to the nearest unit: Spend(1.5) adds 1500000 ticks and
    // 1500 counts.
    ticks += static_cast<uint64_t>(ms * 1000000 + 0.5);
    counter += static_cast<int64_t>(ms * 1000 + 0.5);
}

void StartProfiler() {
    testsupport::CaptureReports();
    FakeClock::Install();
    Prof_init();
}

std::vector<Prof_Node*> AllNodes() {
    Collected.clear();
    Prof_traverse(Collect);
    return Collected;
}

Prof_Node* GlobalNode() {
    for (Prof_Node* node : AllNodes()) {
        // The global node is the one whose parent is &Prof_dummy2; the first such node in slot
        // order is returned.
        if (node->parent == &Prof_dummy2) return node;
    }
    return NULL;
}

// An empty path gives the global node. Each step traverses the whole table again, and if two
// children of `at` share a zone, the later one in slot order wins.
Prof_Node* NodeAt(std::initializer_list<const Prof_Zone*> path) {
    Prof_Node* at = GlobalNode();
    for (const Prof_Zone* zone : path) {
        if (at == NULL) return NULL;
        Prof_Node* child = NULL;
        for (Prof_Node* node : AllNodes()) {
            if (node->parent == at && node->zone == zone) child = node;
        }
        at = child;
    }
    return at;
}

void EndFrame() {
    Prof_update(1);
}

const Prof_ReportRow* RowOf(const Prof_ReportTable* report, const Prof_Zone* zone) {
    for (int i = 0; i < report->row_count; ++i) {
        if (report->rows[i].zone == zone) return &report->rows[i];
    }
    return NULL;
}

std::vector<std::string> TakeShortReports() {
    std::vector<std::string> reports = testsupport::TakeReports();
    for (std::string& report : reports) {
        const size_t file = report.find(", File: ");
        const size_t line = report.find(", Line: ");
        if (file == std::string::npos || line == std::string::npos) continue;
        const size_t name = report.find_last_of("\\/", line);
        // Keeps everything up to ", File: " (8 characters) and resumes after the last slash before
        // ", Line: ". For example "assert x, File: C:\src\prof.cpp, Line: 12\n" becomes "assert x,
        // File: prof.cpp, Line: 12". With no slash after the marker the path stays whole. Reports
        // that lack either marker are left as they are, newline included.
        const size_t start = name != std::string::npos && name > file ? name + 1 : file + 8;
        report = report.substr(0, file + 8) + report.substr(start);
        while (!report.empty() && report.back() == '\n') report.pop_back();
    }
    return reports;
}

}  // namespace proftest
