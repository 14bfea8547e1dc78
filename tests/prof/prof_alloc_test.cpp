// Running out of memory: a node, a grown table or a history that cannot be
// had stops the profiler for good, with one report and the stack intact; a
// report that cannot be had is NULL and leaves nothing allocated. This unit
// replaces the program's operator new so that one chosen allocation of the
// test's thread fails.
#include <windows.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "assertreports.h"
#include "gtest/gtest.h"
#include "proftest.h"

namespace {

DWORD WatchedThread = 0;  // 0: allocations are not watched
long Allocations = 0;     // made by the watched thread since watching began
long Live = 0;            // allocated and not yet freed, of those
long FailAt = 0;          // the allocation that fails; 0: none

void Watch(long failAt) {
    Allocations = 0;
    Live = 0;
    FailAt = failAt;
    WatchedThread = GetCurrentThreadId();
}

long StopWatching() {
    WatchedThread = 0;
    return Allocations;
}

bool Watched() {
    return WatchedThread != 0 && GetCurrentThreadId() == WatchedThread;
}

}  // namespace

// The replacements pair operator new with malloc and operator delete with
// free; GCC cannot see that pairing through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (Watched()) {
        if (++Allocations == FailAt) throw std::bad_alloc();
        ++Live;
    }
    void* p = malloc(size ? size : 1);
    if (p == NULL) throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept {
    if (p != NULL && Watched()) --Live;
    free(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

using namespace proftest;

namespace {

const char* const OutOfMemory = "assert !\"the profiler is out of memory and stops recording\", File: prof_gather.cpp";

bool IsOutOfMemoryReport(const std::vector<std::string>& reports) {
    return reports.size() == 1 && reports[0].compare(0, strlen(OutOfMemory), OutOfMemory) == 0;
}

void StartAndWarmUp() {
    StartProfiler();
    static Site warm("warm-up");
    InZone(warm, 1);
    EndFrame();
}

TEST(ProfMemory, ANodeThatCannotBeMadeStopsRecordingWithTheStackIntact) {
    StartAndWarmUp();
    Site a("A"), b("B");
    InZone(a, 1);
    EndFrame();
    Prof_Node* node_a = NodeAt({&a.zone});
    const size_t nodes = AllNodes().size();

    InZone(a, 1, [&] {
        Watch(1);
        InZone(b, 1);  // its node is the first allocation
        StopWatching();
    }, 1);
    EXPECT_TRUE(IsOutOfMemoryReport(TakeShortReports()));
    EXPECT_EQ(1, Prof_recording_stopped);
    EXPECT_EQ(&Prof_empty_node, b.cache);
    EXPECT_EQ(nodes, AllNodes().size());
    EXPECT_EQ(node_a, Prof_stack) << "nothing left A once recording stopped; nothing entered B";

    // From now on nothing records and the update does nothing, without reports.
    const int frames = Prof_frame_count;
    InZone(a, 1);
    InZone(b, 1);
    EndFrame();
    EndFrame();
    EXPECT_EQ(frames, Prof_frame_count);
    EXPECT_EQ(1u, node_a->count);
    EXPECT_TRUE(TakeShortReports().empty());

    // What was gathered stays readable.
    Prof_ReportTable* report = Prof_build_report();
    ASSERT_NE(nullptr, report);
    EXPECT_NEAR(1.0, RowOf(report, &a.zone)->self, 1e-9);
    Prof_release_report(report);
}

TEST(ProfMemory, ATableThatCannotGrowKeepsTheOldOne) {
    StartProfiler();
    std::vector<Site>* sites = new std::vector<Site>(129, Site("many"));
    for (int i = 0; i < 128; ++i) InZone((*sites)[i], 0);
    ASSERT_EQ(129, Prof_hash_count);
    const std::vector<Prof_Node*> before = AllNodes();

    Watch(1);
    InZone((*sites)[128], 0);
    StopWatching();
    EXPECT_TRUE(IsOutOfMemoryReport(TakeShortReports()));
    EXPECT_EQ(256, Prof_hash_size);
    EXPECT_EQ(129, Prof_hash_count);
    EXPECT_EQ(before, AllNodes());
    EXPECT_EQ(GlobalNode(), Prof_stack);
}

TEST(ProfMemory, AHistoryThatCannotBeMadeStopsRecording) {
    StartAndWarmUp();
    Site a("A"), b("B");
    InZone(a, 1);
    EndFrame();
    InZone(a, 2);
    InZone(b, 3);  // new: its history is made at this update

    Watch(1);
    EndFrame();
    StopWatching();
    EXPECT_TRUE(IsOutOfMemoryReport(TakeShortReports()));
    EXPECT_EQ(nullptr, NodeAt({&b.zone})->history);
    EXPECT_NEAR(0.002, NodeAt({&a.zone})->history->self.average[0], 1e-12) << "the frame was recorded for the rest";

    EndFrame();
    EXPECT_TRUE(TakeShortReports().empty());
    Prof_ReportTable* report = Prof_build_report();
    ASSERT_NE(nullptr, report);
    EXPECT_EQ(0, RowOf(report, &b.zone)->self);
    Prof_release_report(report);
}

TEST(ProfMemory, AReportThatCannotBeMadeIsNullAndLeavesNothing) {
    StartAndWarmUp();
    Site a("A"), b("B");
    auto frame = [&] {
        InZone(a, 1, [&] { InZone(b, 1); }, 1);
        EndFrame();
        Prof_speedstep_warning = 1;  // one more text to allocate
    };
    frame();

    for (int mode : {0, 4}) {
        Prof_use_report_mode(mode);
        Prof_focus_zone = &a.zone;
        long all = 0;
        for (long k = 1;; ++k) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", allocation " << k);
            Watch(k);
            Prof_ReportTable* report = Prof_build_report();
            const long made = StopWatching();
            if (report != NULL) {
                EXPECT_LT(made, k) << "built although an allocation failed";
                Prof_release_report(report);
                all = made;
                break;
            }
            EXPECT_EQ(0, Live) << "a failed build keeps nothing";

            // Afterwards the focus controls change nothing on a failure, and
            // the next update and build go through.
            Watch(k);
            Prof_focus_on_cursor();
            StopWatching();
            EXPECT_EQ(&a.zone, Prof_focus_zone);
            EXPECT_EQ(mode, Prof_report_mode);
            frame();
            report = Prof_build_report();
            ASSERT_NE(nullptr, report);
            EXPECT_NE(nullptr, RowOf(report, &a.zone));
            Prof_release_report(report);
        }
        EXPECT_GE(all, 8) << "table, rows, frame line, warning, four titles";
    }
    EXPECT_TRUE(TakeShortReports().empty());
}

}  // namespace
