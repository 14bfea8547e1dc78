// The frame update: hierarchical times, the tick rate, smoothing and the
// histories, the timer warning, and the update's own reports.
#include <ctype.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "assertreports.h"
#include "gtest/gtest.h"
#include "proftest.h"

using namespace proftest;

namespace {

// Each level's weight is 0.1 raised to the frame length over that level's time span. For example,
// a 16 ms frame over 2.5 s gives 0.1^0.0064 ≈ 0.9854.
const double W1 = pow(0.1, 0.016 / 0.800000011920929);  // the level weights of a 16 ms frame
const double W2 = pow(0.1, 0.016 / 2.5);

// The tolerance is relative, plus a tiny absolute part so that a zero still passes. The squares
// check can be turned off because the frame time is not checked for them.
void ExpectAllLevels(const Prof_SmoothedValue& v, double x, const char* what, bool squares = true) {
    SCOPED_TRACE(what);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(x, v.average[i], fabs(x) * 1e-9 + 1e-15) << "level " << i;
        if (squares) {
            EXPECT_NEAR(x * x, v.average_sq[i], x * x * 1e-9 + 1e-15) << "level " << i;
        }
    }
}

int RegistryRow(const Prof_Zone* zone) {
    // The search is bounded by both counts, because the number of zones can pass the registry size
    // (523 against 512 below). Returns -1 when the zone is absent.
    for (int i = 0; i < Prof_num_zones && i < MAX_PROFILING_ZONES; ++i) {
        if (Prof_zones[i] == zone) return i;
    }
    return -1;
}

// A started profiler with one recorded frame behind it: from the next update
// on, the tick rate is measured against the previous one.
void StartAndWarmUp() {
    StartProfiler();
    static Site warm("warm-up");
    InZone(warm, 1);
    EndFrame();
}

TEST(ProfUpdate, SteadyFramesWeighTheLevels) {
    StartAndWarmUp();
    Site a("A");
    for (int frame = 0; frame < 5; ++frame) {
        InZone(a, 4);
        FakeClock::Spend(12);
        EndFrame();
    }
    // Level 0 has weight 0, so it always holds the last frame's value.
    EXPECT_EQ(0.0, Prof_smoothing_weight[0]);
    EXPECT_NEAR(0.9550, Prof_smoothing_weight[1], 5e-5);
    EXPECT_NEAR(0.9854, Prof_smoothing_weight[2], 5e-5);
    EXPECT_NEAR(W1, Prof_smoothing_weight[1], 1e-9);
    EXPECT_NEAR(W2, Prof_smoothing_weight[2], 1e-9);
    // 1e9 ticks per second is the fake clock's rate measured over the steady frames.
    EXPECT_NEAR(1e9, Prof_tick_rate.average[1], 1e-3);
    EXPECT_EQ(0, Prof_speedstep_warning);
    // A steady 4 ms stays at 4 ms at level 1, because smoothing a constant changes nothing.
    EXPECT_NEAR(0.004, NodeAt({&a.zone})->history->self.average[1], 1e-12) << "a steady value stays put";
}

TEST(ProfUpdate, TheFirstThreeFramesSetAndTheFourthSmooths) {
    StartProfiler();
    Site a("A");

    // The first update of all has no previous reading: it takes 1 ms and the
    // ticks recorded so far, 16 ms of them, of which A had 2.
    InZone(a, 2);
    FakeClock::Spend(14);
    EndFrame();
    Prof_Node* node = NodeAt({&a.zone});
    ASSERT_NE(nullptr, node);
    ASSERT_NE(nullptr, node->history);
    // 2 of the 16 ms of ticks, scaled to the assumed 1 ms frame: 0.001 * 2 / 16 = 0.000125 s.
    ExpectAllLevels(node->history->self, 0.001 * 2 / 16, "first frame");
    ExpectAllLevels(Prof_frame_time, 0.001, "frame time of the first frame", false);

    const double values[] = {0.004, 0.006};
    // The second and third frames each overwrite every level with the new value instead of
    // blending it.
    for (double v : values) {
        InZone(a, v * 1000);
        FakeClock::Spend(16 - v * 1000);
        EndFrame();
        ExpectAllLevels(node->history->self, v, "set");
        ExpectAllLevels(node->history->count, 1, "count");
    }
    // The frame time is smoothed from its starting value from the first frame on.
    const double ft1 = 0.001 * W1 + (1 - W1) * 0.016;
    const double ft1_next = ft1 * W1 + (1 - W1) * 0.016;
    EXPECT_NEAR(ft1_next, Prof_frame_time.average[1], 1e-12);
    EXPECT_NEAR(0.016, Prof_frame_time.average[0], 1e-12);

    InZone(a, 8);
    FakeClock::Spend(8);
    EndFrame();
    const Prof_SmoothedValue& self = node->history->self;
    // From the fourth frame on, level 0 takes the new value and each higher level keeps old *
    // weight + (1 - weight) * new.
    EXPECT_NEAR(0.008, self.average[0], 1e-12);
    EXPECT_NEAR(0.006 * W1 + (1 - W1) * 0.008, self.average[1], 1e-12);
    EXPECT_NEAR(0.006 * W2 + (1 - W2) * 0.008, self.average[2], 1e-12);
    EXPECT_NEAR(0.006 * 0.006 * W1 + (1 - W1) * 0.008 * 0.008, self.average_sq[1], 1e-12);
    EXPECT_EQ(4, Prof_frame_count);
    // The history index advances once per recorded frame, so the fourth frame wrote slot 3.
    EXPECT_EQ(4, Prof_history_index);
    EXPECT_FLOAT_EQ(0.008f, self.history[3]);
    EXPECT_FLOAT_EQ(0.006f, self.history[2]);
}

TEST(ProfUpdate, CountsPerFrameAndClearsTheCounters) {
    StartAndWarmUp();
    Site a("A"), b("B");
    for (int i = 0; i < 3; ++i) InZone(a, 1, [&] { InZone(b, 1); }, 0);
    EndFrame();

    // Three entries of A, each with one B, give both nodes a count of 3 for the frame.
    EXPECT_EQ(3.0, NodeAt({&a.zone})->history->count.average[0]);
    EXPECT_EQ(3.0, NodeAt({&a.zone, &b.zone})->history->count.average[0]);
    // After the update, every node's per-frame counters are zero, ready for the next frame.
    for (Prof_Node* node : AllNodes()) {
        SCOPED_TRACE(node->zone->name);
        EXPECT_EQ(0u, node->count);
        EXPECT_EQ(0u, node->self_ticks);
        EXPECT_EQ(0u, node->hier_ticks);
    }
}

TEST(ProfUpdate, HierarchicalTimeCountsEachTickOnceInARecursion) {
    StartAndWarmUp();
    Site a("A"), b("B");

    // A (2 ms of its own) around B (3 ms).
    InZone(a, 1, [&] { InZone(b, 3); }, 1);
    FakeClock::Spend(1);
    EndFrame();
    EXPECT_NEAR(0.005, NodeAt({&a.zone})->history->hier.average[0], 1e-12);
    EXPECT_NEAR(0.003, NodeAt({&a.zone, &b.zone})->history->hier.average[0], 1e-12);
    // "_global" also takes the 1 ms spent outside A: 5 + 1 = 6 ms.
    EXPECT_NEAR(0.006, GlobalNode()->history->hier.average[0], 1e-12);

    // A around B around an inner A, 1 ms of its own each: the inner A's time
    // goes to the inner A, B and "_global", not to the outer A.
    InZone(a, 1, [&] { InZone(b, 1, [&] { InZone(a, 1); }, 0); }, 0);
    EndFrame();
    const Prof_Node* outer = NodeAt({&a.zone});
    const Prof_Node* middle = NodeAt({&a.zone, &b.zone});
    const Prof_Node* inner = NodeAt({&a.zone, &b.zone, &a.zone});
    // The outer A gets its own 1 ms plus B's 1 ms, but not the inner A's, since A is already on
    // the path. B, with nothing like that above it, does get the inner A's 1 ms.
    EXPECT_NEAR(0.002, outer->history->hier.average[0], 1e-12);
    EXPECT_NEAR(0.002, middle->history->hier.average[0], 1e-12);
    EXPECT_NEAR(0.001, inner->history->hier.average[0], 1e-12);
    EXPECT_NEAR(0.003, GlobalNode()->history->hier.average[0], 1e-12);
    EXPECT_EQ(1, inner->history->max_recursion);
    // The visited marks used to skip repeated zones are cleared again after the update.
    EXPECT_EQ(0, a.zone.visited);
    EXPECT_EQ(0, b.zone.visited);

    // Summed over its nodes, as the zone view shows it: 3 ms for zone A.
    Prof_choose_smoothing(0);
    Prof_ReportTable* report = Prof_build_report();
    // The zone view sums A's nodes: 2 ms from the outer A plus 1 ms from the inner A. The outer
    // A's time already covers B but not the inner A, so the ticks are not counted twice.
    EXPECT_NEAR(3.0, RowOf(report, &a.zone)->hier, 1e-9);
    EXPECT_NEAR(2.0, RowOf(report, &a.zone)->self, 1e-9);
    EXPECT_NEAR(1.0, RowOf(report, &b.zone)->self, 1e-9);
    Prof_release_report(report);
    // The newest slot sits just below the history index.
    EXPECT_NEAR(0.002f, Prof_zone_history[RegistryRow(&a.zone)][Prof_history_index - 1], 1e-9)
        << "zone A's self time of the frame";
}

TEST(ProfUpdate, AnUnrecordedFrameIsMeasuredAndCleared) {
    StartAndWarmUp();
    Site a("A");
    InZone(a, 2);
    FakeClock::Spend(14);
    EndFrame();
    const Prof_Node* node = NodeAt({&a.zone});
    const Prof_NodeHistory kept = *node->history;
    const Prof_SmoothedValue frame_time = Prof_frame_time;
    const int frame_count = Prof_frame_count;
    const int index = Prof_history_index;

    InZone(a, 7);
    FakeClock::Spend(9);
    // With 0, the frame is not recorded. The counters are cleared, but the frame count, history
    // index, frame time and node histories stay as they were.
    Prof_update(0);

    EXPECT_EQ(frame_count, Prof_frame_count);
    EXPECT_EQ(index, Prof_history_index);
    EXPECT_EQ(0, memcmp(&frame_time, &Prof_frame_time, sizeof frame_time));
    EXPECT_EQ(0, memcmp(&kept, node->history, sizeof kept));
    EXPECT_EQ(0u, node->count);
    EXPECT_EQ(0u, node->self_ticks);
    EXPECT_NEAR(1e9, Prof_tick_rate.average[0], 1e-3) << "the tick rate is still measured";
}

struct TimerCase {
    const char* what;
    // The base rate is 1e6 ticks per ms, so 1e6 extra ticks doubles the rate and 0.03e6 adds 3%.
    double extra_ticks_per_ms;  // on every second frame
    int warning;
};

class ProfTimer : public testing::TestWithParam<TimerCase> {};

TEST_P(ProfTimer, AnUnsteadyTickCounterRaisesTheWarning) {
    const TimerCase& c = GetParam();
    StartAndWarmUp();
    for (int frame = 0; frame < 30; ++frame) {
        FakeClock::Spend(16);
        // Only the tick counter moves, which makes the measured rate alternate between frames.
        if (frame % 2) FakeClock::ticks += static_cast<uint64_t>(16 * c.extra_ticks_per_ms);
        EndFrame();
        // The first three frames set the rate instead of smoothing it.
        if (Prof_frame_count <= 3) {
            EXPECT_EQ(0, Prof_speedstep_warning) << "frame " << frame;
        }
    }
    // Ticks 3% apart leave the warning off, while a rate twice as fast on alternate frames raises
    // it.
    EXPECT_EQ(c.warning, Prof_speedstep_warning);
}

INSTANTIATE_TEST_SUITE_P(Rates, ProfTimer,
                         testing::Values(TimerCase{"steady", 0, 0}, TimerCase{"alternating 3% apart", 0.03e6, 0},
                                         TimerCase{"alternating twice as fast", 1e6, 1}),
                         [](const testing::TestParamInfo<TimerCase>& info) {
                             // Keeps only letters and digits, so the description works as a test
                             // name.
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

TEST(ProfUpdate, FramesAgoShowsTheHistoryAndZeroTheAverage) {
    StartAndWarmUp();
    Site a("A");
    for (int ms = 2; ms <= 10; ms += 2) {
        InZone(a, ms);
        FakeClock::Spend(16 - ms);
        EndFrame();
    }
    const Prof_SmoothedValue& self = NodeAt({&a.zone})->history->self;

    struct Case {
        int frames_ago;
        int level;
        double want;
    };
    const Case cases[] = {
        {1, 1, 0.010f},  // the history is single precision
        {2, 1, 0.008f},
        {5, 2, 0.002f},
        {0, 0, 0.010},
        {0, 1, self.average[1]},
        {0, 2, self.average[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames_ago << " frames ago, level " << c.level);
        Prof_show_frame(c.frames_ago);
        Prof_choose_smoothing(c.level);
        EXPECT_NEAR(c.want, Prof_get_displayed(&self), 1e-15);
        Prof_ReportTable* report = Prof_build_report();
        // The report shows the same value in milliseconds.
        EXPECT_NEAR(c.want * 1000, RowOf(report, &a.zone)->self, 1e-9);
        Prof_release_report(report);
    }
    EXPECT_NE(0.010, self.average[1]) << "the average lags behind";
}

TEST(ProfUpdate, HeatIsTwiceTheRelativeDeviationUpToOne) {
    struct Case {
        double mean_sq, mean, want;
    };
    // Heat is 2 * sqrt(mean_sq - mean²) / |mean|, capped at 1. For example, 101 and 10 give 2 * 1
    // / 10 = 0.2, and 125 and 10 give 2 * 5 / 10 = 1. A mean too small or a negative variance
    // gives 0.
    const Case cases[] = {
        {5, 0, 0},
        {1e-13, 0.0000009, 0},  // below the smallest mean counted
        {100, 10, 0},
        {99, 10, 0},  // less than the square of the mean
        {101, 10, 0.2},
        {125, 10, 1},
        {1000, 10, 1},
        {101, -10, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mean_sq << ", " << c.mean);
        EXPECT_NEAR(c.want, Prof_heat(c.mean_sq, c.mean), 1e-12);
    }
}

TEST(ProfUpdate, TwoHundredFramesWrapTheHistoriesAt128) {
    StartProfiler();
    Site a("A");
    auto a_ms = [](int frame) { return 0.01 * (frame % 50 + 1); };
    for (int frame = 0; frame < 200; ++frame) {
        InZone(a, a_ms(frame));
        FakeClock::Spend(1);
        EndFrame();
    }
    EXPECT_EQ(200, Prof_frame_count);
    // 200 frames wrap the 128-slot ring to 200 - 128 = 72.
    EXPECT_EQ(72, Prof_history_index);

    // Every slot holds the last of the frames that wrote it: 72 to 199.
    const Prof_Node* node = NodeAt({&a.zone});
    const int row = RegistryRow(&a.zone);
    for (int frame = 72; frame < 200; ++frame) {
        SCOPED_TRACE(frame);
        const int slot = frame % 128;
        EXPECT_NEAR(a_ms(frame) / 1000, node->history->self.history[slot], 1e-9);
        EXPECT_NEAR(a_ms(frame) / 1000, Prof_zone_history[row][slot], 1e-9);
        // Each frame lasts A's time plus the 1 ms spent outside it.
        EXPECT_NEAR((a_ms(frame) + 1) / 1000, Prof_frame_time.history[slot], 1e-9);
        EXPECT_EQ(1.0f, node->history->count.history[slot]);
    }

    // The graph hands the last 128 frames over, oldest first.
    struct Plot {
        uint32_t colour;
        std::vector<float> a;
        static void Callback(uint32_t colour, int first_x, int end_x, const float* values, void* data) {
            Plot* plot = static_cast<Plot*>(data);
            // Only A's calls are kept, identified by its colour; the -1 fill shows any x that was
            // never written.
            if (colour != plot->colour) return;
            for (int x = first_x; x < end_x; ++x) plot->a[x] = values[x - first_x];
        }
    } plot;
    plot.colour = Prof_zone_colour(&a.zone);
    plot.a.assign(128, -1);
    Prof_plot_history(128, Plot::Callback, &plot);
    // x 0 holds frame 72, the oldest of the last 128.
    for (int x = 0; x < 128; ++x) EXPECT_NEAR(a_ms(72 + x) / 1000, plot.a[x], 1e-9) << "x " << x;
}

TEST(ProfUpdate, MisplacedUpdatesAreReportedAndCarryOn) {
    testsupport::CaptureReports();
    FakeClock::Install();
    const std::string open =
        "assert Prof_stack && (Prof_stack->parent == &Prof_dummy2), File: prof_process.cpp, Line: 258";
    const std::string uninitialized = "assert Prof_initialized, File: prof_process.cpp, Line: 259";

    // Before Prof_init, the update reports both the stack check and the missing initialization,
    // and it still returns normally.
    Prof_update(1);
    EXPECT_EQ(std::vector<std::string>({open, uninitialized}), TakeShortReports()) << "before Prof_init";
    EXPECT_EQ(1, Prof_hash_size) << "nothing started";

    Prof_init();
    Prof_update(1);
    EXPECT_EQ(std::vector<std::string>({open}), TakeShortReports()) << "before any zone, once";
    EXPECT_EQ(256, Prof_hash_size) << "its own zone started the gatherer";
    Prof_update(1);
    EXPECT_TRUE(TakeShortReports().empty());

    Site a("A");
    // Entering A without leaving it makes the next update report the open stack.
    Prof_enter_zone(&a.zone, &a.cache);
    Prof_update(1);
    EXPECT_EQ(std::vector<std::string>({open}), TakeShortReports()) << "a zone left open";
    Prof_leave_zone();
    Prof_update(1);
    EXPECT_TRUE(TakeShortReports().empty());
    // Once A has been left, the stack is back at the global node.
    EXPECT_EQ(GlobalNode(), Prof_stack);
}

TEST(ProfUpdate, ZonesPastTheRegistryAreReportedAndGetNoRow) {
    StartAndWarmUp();  // "_global", "warm-up", "prof_update"
    // Each of the 520 copies of the site is a separate zone, even though they share a name.
    std::vector<Site>* sites = new std::vector<Site>(520, Site("zone"));
    for (Site& s : *sites) InZone(s, 0.01);
    EXPECT_EQ(523, Prof_num_zones);
    // The three earlier zones take the first registry slots, so site 508 lands in the last slot,
    // 511, and sites 509 to 519 are left out.
    EXPECT_EQ(&(*sites)[508].zone, Prof_zones[511]);
    // Zones past the registry are still initialized, and their nodes still keep a history.
    EXPECT_EQ(1, (*sites)[519].zone.initialized);

    const std::string overflow = "assert Prof_num_zones <= MAX_PROFILING_ZONES, File: prof_process.cpp, Line: 272";
    for (int frame = 0; frame < 2; ++frame) {
        EndFrame();
        // Each recorded frame reports the overflow again.
        EXPECT_EQ(std::vector<std::string>({overflow}), TakeShortReports());
    }
    EXPECT_EQ(nullptr, (*sites)[509].zone.data) << "no history row";
    ASSERT_NE(nullptr, NodeAt({&(*sites)[519].zone})->history);
    // The first of the two frames holds the zones' time, so it is two slots below the index.
    EXPECT_NEAR(0.00001f, Prof_zone_history[511][Prof_history_index - 2], 1e-12);
    // The frame's time is all there: 520 zones of 10 µs each below "_global".
    EXPECT_NEAR(0.0052, GlobalNode()->history->hier.history[(Prof_history_index - 2) & 127], 1e-9);

    Prof_ReportTable* report = Prof_build_report();
    // Only registered zones get report rows, so there are 512 of them.
    EXPECT_EQ(512, report->row_count);
    EXPECT_EQ(nullptr, RowOf(report, &(*sites)[509].zone));
    Prof_release_report(report);

    int zones = 0;  // each zone's plot ends at the newest frame
    auto count_zones = [](uint32_t, int, int end_x, const float*, void* n) { *static_cast<int*>(n) += end_x == 128; };
    // Every registered zone gets a plot call that ends at x 128, and zones past the registry get
    // none.
    Prof_plot_history(128, count_zones, &zones);
    EXPECT_EQ(512, zones);
}

}  // namespace
