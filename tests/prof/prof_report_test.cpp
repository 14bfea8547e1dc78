// The read-out: the report's texts, the zone view and its orders, the graph
// view around the focus zone, the viewer's controls, the plot of the zone
// history, the zone colours and the number texts.
#include <math.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "assertreports.h"
#include "gtest/gtest.h"
#include "proftest.h"

using namespace proftest;

namespace {

// Returns the row names in table order, so comparing the vectors checks order as well as
// membership.
std::vector<std::string> Names(const Prof_ReportTable* report) {
    std::vector<std::string> names;
    for (int i = 0; i < report->row_count; ++i) names.push_back(report->rows[i].name);
    return names;
}

std::vector<std::string> Titles(const Prof_ReportTable* report) {
    std::vector<std::string> titles;
    // Reads exactly the first four titles and turns a null one into "(null)", because building a
    // std::string from a null pointer is undefined; the fifth title is checked for null on its
    // own.
    for (int i = 0; i < 4; ++i) titles.push_back(report->title[i] ? report->title[i] : "(null)");
    return titles;
}

// One recorded frame first, so that the frames measured afterwards have a rate.
void StartAndWarmUp() {
    StartProfiler();
    // Static, so every test in this file that warms up reuses the same "warm-up" zone; that is why
    // the name-ordered zone list below contains "warm-up".
    static Site warm("warm-up");
    InZone(warm, 1);
    EndFrame();
}

// Each case sets the mode, the frame shown and the displayed time. The header line then reads as
// "<ms> ms/frame (fps: <1/time>)  sort <mode name> - <frames ago>". For example, 0.016 s gives
// "16.000" and 1/0.016 = 62.50. A mode outside 0 to 4 prints "*error*", and a zero frame time
// shows as 10.000 ms at 100 fps.
TEST(ProfReport, FrameLineAndWarning) {
    StartAndWarmUp();
    struct Case {
        int mode;
        int frames_ago;
        double frame_time;  // the displayed one
        int warning;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, 0.016, 0, "16.000 ms/frame (fps: 62.50)  sort self - current frame"},
        {0, 1, 0.016, 0, "16.000 ms/frame (fps: 62.50)  sort self - 1 frame ago"},
        {0, 2, 0.016, 0, "16.000 ms/frame (fps: 62.50)  sort self - 2 frames ago"},
        {0, 0, 0, 0, "10.000 ms/frame (fps: 100.00)  sort self - current frame"},
        {1, 0, 0.0333, 0, "33.300 ms/frame (fps: 30.03)  sort hier - current frame"},
        {2, 127, 0.001, 1, "1.000 ms/frame (fps: 1000.00)  sort call - 127 frames ago"},
        {3, 0, 0.016, 1, "16.000 ms/frame (fps: 62.50)  sort name - current frame"},
        {4, 0, 0.016, 0, "16.000 ms/frame (fps: 62.50)  sort graf - current frame"},
        {5, 0, 0.016, 0, "16.000 ms/frame (fps: 62.50)  *error* - current frame"},
        {-1, 0, 0.016, 0, "16.000 ms/frame (fps: 62.50)  *error* - current frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Prof_use_report_mode(c.mode);
        Prof_show_frame(c.frames_ago);
        // Both the average at the current smoothing level and the history slot are written,
        // because which of them is displayed depends on how many frames ago is shown.
        Prof_frame_time.average[Prof_smoothing_level] = c.frame_time;
        // The & 127 wraps the subtraction into the 128-slot ring. For example, an index of 2 with
        // 127 frames ago gives (2 - 127) & 127 = 3.
        Prof_frame_time.history[(Prof_history_index - c.frames_ago) & 127] = static_cast<float>(c.frame_time);
        // The warning text goes into the second header line only while this flag is set; otherwise
        // that line is null.
        Prof_speedstep_warning = c.warning;
        Prof_ReportTable* report = Prof_build_report();
        ASSERT_NE(nullptr, report);
        EXPECT_STREQ(c.line, report->header[0]);
        if (c.warning) {
            EXPECT_STREQ("WARNING: SpeedStep-like timer inconsistencies detected.  Results are unreliable!",
                         report->header[1]);
        } else {
            EXPECT_EQ(nullptr, report->header[1]);
        }
        Prof_release_report(report);
    }
}

// Per frame: A (3 ms) around B (two entries of 2 ms), C (five of 0.2 ms)
// and d (2 ms), all below "_global".
struct ZoneViewFixture {
    Site a{"A"}, b{"B"}, c{"C"}, d{"d"};

    void Frame() {
        // A is entered twice with 1 ms before and 2 ms after its B. That gives A a count of 2, a
        // self time of 3 ms and a hierarchical time of 3 + 4 = 7 ms.
        InZone(a, 1, [&] { InZone(b, 2); }, 0);
        InZone(a, 0, [&] { InZone(b, 2); }, 2);
        // Five entries of 0.2 ms give C the highest count (5) but the lowest self time (1 ms), so
        // the self order and the count order put C at opposite ends.
        for (int i = 0; i < 5; ++i) InZone(c, 0.2);
        InZone(d, 2);
        EndFrame();
    }
};

// The modes are checked in turn. Mode 0 sorts by self time (B 4, A 3, d 2, C 1), mode 1 by
// hierarchical time ("_global" first), mode 2 by count (C first) and mode 3 by name. Mode 9 falls
// back to the self order.
TEST(ProfReport, ZoneViewOrdersAndTitles) {
    StartAndWarmUp();
    ZoneViewFixture f;
    f.Frame();
    f.Frame();

    struct Case {
        int mode;
        std::vector<std::string> first;  // the rows that lead, in order
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {0, {"B", "A", "d", "C"}, {"zone", "self", "hier", "count"}},
        {1, {"_global", "A", "B", "d", "C"}, {"zone", "hier", "self", "count"}},
        {2, {"C"}, {"zone", "self", "hier", "count"}},
        {3, {"_global", "A", "B", "C", "d", "prof_update", "warm-up"}, {"zone", "self", "hier", "count"}},
        {9, {"B", "A", "d", "C"}, {"zone", "self", "hier", "count"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Prof_use_report_mode(c.mode);
        Prof_ReportTable* report = Prof_build_report();
        ASSERT_NE(nullptr, report);
        // The seven rows are "_global", "warm-up", "prof_update", A, B, C and d.
        EXPECT_EQ(7, report->row_count) << "every zone has a row, idle ones too";
        std::vector<std::string> names = Names(report);
        names.resize(c.first.size());
        EXPECT_EQ(c.first, names);
        EXPECT_EQ(c.titles, Titles(report));
        EXPECT_EQ(nullptr, report->title[4]);

        // The second and third columns hold what the titles say.
        const Prof_ReportRow* a = RowOf(report, &f.a.zone);
        // The values are in milliseconds: A's own 3 ms, and 3 + B's 4 ms below it.
        const double a_self = 3, a_hier = 7;
        // In mode 1 the self field holds the hierarchical time and the hier field holds the self
        // time, following the swapped titles.
        EXPECT_NEAR(c.mode == 1 ? a_hier : a_self, a->self, 1e-9);
        EXPECT_NEAR(c.mode == 1 ? a_self : a_hier, a->hier, 1e-9);
        // Counts are per frame, so two entries in each of two identical frames average to 2.
        EXPECT_NEAR(2, a->count, 1e-12);
        // B, entered twice per frame under A, lies above the quarter threshold tested below. B has
        // no children, so its own row gets no prefix.
        EXPECT_EQ('+', a->prefix) << "its child runs twice a frame";
        EXPECT_EQ(0, RowOf(report, &f.b.zone)->prefix);
        EXPECT_NEAR(5, RowOf(report, &f.c.zone)->count, 1e-12);
        for (int i = 0; i < report->row_count; ++i) {
            const Prof_ReportRow& row = report->rows[i];
            EXPECT_EQ(7, row.value_flags);
            EXPECT_EQ(0, row.kind);
            // Both frames are identical, so no zone's time has any spread and every heat is zero.
            EXPECT_NEAR(0, row.heat, 1e-6) << row.name << ": steady frames";
            // Sorted all through, not only where the leading rows differ.
            if (i > 0 && c.mode != 3) {
                const Prof_ReportRow& before = report->rows[i - 1];
                EXPECT_GE(c.mode == 2 ? before.count : before.self, c.mode == 2 ? row.count : row.self) << row.name;
            }
        }
        Prof_release_report(report);
    }
}

TEST(ProfReport, HeatGrowsWithTheSpreadOfAZone) {
    StartAndWarmUp();
    Site steady("steady"), jumpy("jumpy");
    for (int frame = 0; frame < 20; ++frame) {
        InZone(steady, 2);
        // jumpy alternates 2 ms and 4 ms, while steady always takes 2 ms.
        InZone(jumpy, frame % 2 ? 2 : 4);
        FakeClock::Spend(4);
        EndFrame();
    }
    Prof_ReportTable* report = Prof_build_report();
    EXPECT_NEAR(0, RowOf(report, &steady.zone)->heat, 1e-6);
    const double heat = RowOf(report, &jumpy.zone)->heat;
    const Prof_SmoothedValue& v = NodeAt({&jumpy.zone})->history->self;
    // The mean is the level-1 average converted from seconds to milliseconds. The mean of squares
    // is scaled by 1e6 to match, so the expected heat is twice the standard deviation over the
    // mean.
    const double mean = v.average[1] * 1000;
    EXPECT_NEAR(2 * sqrt(v.average_sq[1] * 1e6 - mean * mean) / mean, heat, 1e-9);
    EXPECT_GT(heat, 0.1);
    // Heat is capped at 1.
    EXPECT_LE(heat, 1);
    Prof_release_report(report);
}

TEST(ProfReport, PlusOnlyForAChildEnteredMoreThanAQuarterPerFrame) {
    StartAndWarmUp();
    Site parent("parent"), child("child");
    InZone(parent, 1, [&] { InZone(child, 1); }, 0);
    EndFrame();
    Prof_NodeHistory* h = NodeAt({&parent.zone, &child.zone})->history;

    struct Case {
        double count;
        char prefix;
    };
    // The threshold is exclusive. A count of exactly 0.25 gets no '+', a count just above it does,
    // and a count of 0 gets nothing.
    const Case cases[] = {{0.25, 0}, {0.2500001, '+'}, {0, 0}, {3, '+'}};
    for (int mode : {0, 4}) {
        Prof_use_report_mode(mode);
        // In mode 4 with the child as focus, the parent's row is a caller row, and it follows the
        // same quarter rule as the zone view.
        Prof_focus_zone = &child.zone;  // in the graph, the parent's row is then its caller row
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", count " << c.count);
            // The child's count average is written directly at the current smoothing level, so the
            // report reads the forced value.
            h->count.average[Prof_smoothing_level] = c.count;
            Prof_ReportTable* report = Prof_build_report();
            const Prof_ReportRow* row = RowOf(report, &parent.zone);
            ASSERT_NE(nullptr, row);
            EXPECT_EQ(c.prefix, row->prefix);
            Prof_release_report(report);
        }
    }
}

// _global > A > F > {C1, C2}, _global > B > F, and U on its own.
struct GraphFixture {
    Site a{"A"}, b{"B"}, f{"F"}, c1{"C1"}, c2{"C2"}, u{"U"};

    void Frame() {
        // Under A, F has 1 ms of its own (0.5 before and 0.5 after its children) and 4 ms in all;
        // A adds 0.5 ms, for a total of 4.5 ms.
        InZone(a, 0.5, [&] { InZone(f, 0.5, [&] { InZone(c1, 2); InZone(c2, 1); }, 0.5); }, 0);
        // Under B, F takes 1 ms and B takes 3 ms of its own afterwards.
        InZone(b, 0, [&] { InZone(f, 1); }, 3);
        InZone(u, 5);
        EndFrame();
    }
};

struct Row {
    std::string name;
    int kind;
    char prefix;
    double hier;
    bool operator==(const Row& o) const {
        // Hierarchical times are compared within 1e-9 because they come from floating-point sums;
        // the other fields are compared exactly.
        return name == o.name && kind == o.kind && prefix == o.prefix && fabs(hier - o.hier) < 1e-9;
    }
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
    // A zero prefix prints as '0', so failure messages stay readable.
    return out << "{" << r.name << " kind " << r.kind << " prefix " << (r.prefix ? r.prefix : '0') << " hier " << r.hier
               << "}";
}

std::vector<Row> Rows(const Prof_ReportTable* report) {
    std::vector<Row> rows;
    for (int i = 0; i < report->row_count; ++i) {
        const Prof_ReportRow& r = report->rows[i];
        rows.push_back({r.name, r.kind, r.prefix, r.hier});
    }
    return rows;
}

TEST(ProfReport, GraphViewAroundTheFocusZone) {
    StartAndWarmUp();
    GraphFixture g;
    g.Frame();

    // Focus on F from the zone view, through the cursor.
    Prof_ReportTable* report = Prof_build_report();
    // The pointer difference gives the index of F's row in the zone view, which is where the
    // cursor must go.
    const int f_row = static_cast<int>(RowOf(report, &g.f.zone) - report->rows);
    Prof_release_report(report);
    Prof_place_cursor(f_row);
    // Focusing on the cursor's row sets the focus zone and switches to the graph view (mode 4).
    Prof_focus_on_cursor();
    EXPECT_EQ(&g.f.zone, Prof_focus_zone);
    EXPECT_EQ(4, Prof_report_mode);

    report = Prof_build_report();
    // Callers by ascending time (the time F spent under each), F itself with
    // '-' though its children run, then what runs below F, largest first.
    const std::vector<Row> want = {
        {"B", 3, '+', 1}, {"A", 3, '+', 4}, {"F", 0, '-', 5}, {"C1", 3, 0, 2}, {"C2", 3, 0, 1},
    };
    EXPECT_EQ(want, Rows(report));
    EXPECT_NEAR(2, report->rows[2].self, 1e-9);
    EXPECT_NEAR(2, report->rows[2].count, 1e-12);
    EXPECT_EQ(2, report->cursor_row) << "the jump puts the cursor on the focus row";
    // No row in the graph view carries heat here.
    for (int i = 0; i < report->row_count; ++i) EXPECT_EQ(0, report->rows[i].heat);
    Prof_release_report(report);

    // The largest caller becomes the focus; its own caller is "_global".
    Prof_focus_on_caller();
    EXPECT_EQ(&g.a.zone, Prof_focus_zone);
    report = Prof_build_report();
    const std::vector<Row> around_a = {
        {"_global", 3, '+', 4.5}, {"A", 0, '-', 4.5}, {"F", 3, '+', 4}, {"C1", 3, 0, 2}, {"C2", 3, 0, 1},
    };
    EXPECT_EQ(around_a, Rows(report));
    EXPECT_EQ(1, report->cursor_row);
    Prof_release_report(report);

    // "_global" has no caller: there the focus stays.
    Prof_focus_on_caller();
    EXPECT_EQ(&Prof_global_zone, Prof_focus_zone);
    Prof_focus_on_caller();
    EXPECT_EQ(&Prof_global_zone, Prof_focus_zone);
    // Stepping to the caller keeps the graph view.
    EXPECT_EQ(4, Prof_report_mode);

    // In the zone view every row is a zone's own: nothing to move to.
    Prof_use_report_mode(0);
    Prof_focus_zone = &g.f.zone;
    Prof_focus_on_caller();
    EXPECT_EQ(&g.f.zone, Prof_focus_zone);
    EXPECT_EQ(0, Prof_report_mode);
}

TEST(ProfReport, AncestorZoneWalk) {
    StartProfiler();
    Site a("A"), b("B");
    // A is entered again inside B, so the inner A node has A above it twice.
    InZone(a, 0, [&] { InZone(b, 0, [&] { InZone(a, 0); }, 0); }, 0);
    const Prof_Node* outer = NodeAt({&a.zone});
    const Prof_Node* middle = NodeAt({&a.zone, &b.zone});
    const Prof_Node* inner = NodeAt({&a.zone, &b.zone, &a.zone});

    struct Case {
        const Prof_Node* node;
        const Prof_Zone* zone;
        int want;
    };
    const Case cases[] = {
        {inner, &a.zone, 1}, {middle, &a.zone, 1}, {outer, &a.zone, 0},  // the node itself is not tested
        {outer, &Prof_global_zone, 1}, {GlobalNode(), &Prof_global_zone, 0}, {inner, &b.zone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.node->zone->name << " below " << c.zone->name);
        EXPECT_EQ(c.want, Prof_has_ancestor_zone(c.node, c.zone));
    }
    EXPECT_TRUE(TakeShortReports().empty());

    // A null node produces one assert report and returns 0.
    EXPECT_EQ(0, Prof_has_ancestor_zone(NULL, &a.zone));
    EXPECT_EQ(std::vector<std::string>({"assert c, File: prof_process.cpp, Line: 487"}), TakeShortReports());
}

TEST(ProfReport, EmptyReportsBeforeAnyZone) {
    // Reports are captured and the fake clock installed by hand instead of through StartProfiler,
    // so no zone has been entered when the report is built.
    testsupport::CaptureReports();
    FakeClock::Install();
    Prof_init();
    for (int mode : {0, 4}) {
        SCOPED_TRACE(mode);
        Prof_use_report_mode(mode);
        Prof_ReportTable* report = Prof_build_report();
        ASSERT_NE(nullptr, report);
        EXPECT_EQ(0, report->row_count);
        // With no rows, the cursor row is -1, yet the titles are still filled in.
        EXPECT_EQ(-1, report->cursor_row);
        EXPECT_STREQ("zone", report->title[0]);
        Prof_release_report(report);
        // With no rows to focus on, the focus stays on "_global" and the mode stays as it was.
        Prof_focus_on_cursor();
        EXPECT_EQ(&Prof_global_zone, Prof_focus_zone);
        EXPECT_EQ(mode, Prof_report_mode);
    }
    // Releasing a null report is allowed and produces no report.
    Prof_release_report(NULL);
    EXPECT_TRUE(testsupport::TakeReports().empty());
}

TEST(ProfReport, CursorClampsIntoTheRows) {
    StartAndWarmUp();
    struct Case {
        void (*move)(int);
        int by;
        int want;  // -1: the last row
    };
    // The cases run in order on the same cursor. A shift of 1000 clamps to the last row, placing
    // at -5 clamps to 0, placing at 1 gives 1, and shifting by -1 then gives 0.
    const Case cases[] = {
        {Prof_shift_cursor, 1000, -1},
        {Prof_place_cursor, -5, 0},
        {Prof_place_cursor, 1, 1},
        {Prof_shift_cursor, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.by);
        c.move(c.by);
        Prof_ReportTable* report = Prof_build_report();
        EXPECT_EQ(c.want < 0 ? report->row_count - 1 : c.want, report->cursor_row);
        // The global cursor holds the clamped value, not the requested one.
        EXPECT_EQ(report->cursor_row, Prof_cursor);
        Prof_release_report(report);
    }
}

TEST(ProfReport, FrameAndSmoothingClamp) {
    struct Case {
        void (*set)(int);
        int start;  // frames ago before the call
        int arg;
        int* what;
        int want;
    };
    // Showing a frame clamps to 0 to 127. Stepping subtracts from the frames shown before
    // clamping: 10 - 3 = 7, 10 + 200 gives 127, and 10 - 11 gives 0. Smoothing levels clamp to 0
    // to 2.
    const Case cases[] = {
        {Prof_show_frame, 0, 200, &Prof_frames_ago, 127},
        {Prof_show_frame, 0, -3, &Prof_frames_ago, 0},
        {Prof_show_frame, 0, 127, &Prof_frames_ago, 127},
        {Prof_step_frame, 10, 3, &Prof_frames_ago, 7},
        {Prof_step_frame, 10, -200, &Prof_frames_ago, 127},
        {Prof_step_frame, 10, 11, &Prof_frames_ago, 0},
        {Prof_choose_smoothing, 0, 5, &Prof_smoothing_level, 2},
        {Prof_choose_smoothing, 0, -1, &Prof_smoothing_level, 0},
        {Prof_choose_smoothing, 0, 1, &Prof_smoothing_level, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " then " << c.arg);
        Prof_frames_ago = c.start;
        c.set(c.arg);
        EXPECT_EQ(c.want, *c.what);
    }
}

struct PlotCall {
    uint32_t colour;
    int first_x, end_x;
    const float* values;
    bool operator==(const PlotCall& o) const {
        // The values pointer is compared by identity, so the test checks which slice of the
        // history row is handed over, not copied data.
        return colour == o.colour && first_x == o.first_x && end_x == o.end_x && values == o.values;
    }
};

std::ostream& operator<<(std::ostream& out, const PlotCall& c) {
    return out << "{" << std::hex << c.colour << std::dec << ", " << c.first_x << ", " << c.end_x << ", "
               << static_cast<const void*>(c.values) << "}";
}

void RecordPlot(uint32_t colour, int first_x, int end_x, const float* values, void* data) {
    static_cast<std::vector<PlotCall>*>(data)->push_back({colour, first_x, end_x, values});
}

TEST(ProfReport, PlotHandsOverTheLastFramesInOneOrTwoCalls) {
    StartProfiler();
    Site z("Z");
    InZone(z, 1);
    // Only "_global" and Z exist, so exactly two zones are plotted, in registry order.
    ASSERT_EQ(2, Prof_num_zones);
    const uint32_t g = Prof_zone_colour(&Prof_global_zone), c = Prof_zone_colour(&z.zone);
    const float* g_row = Prof_zone_history[0];
    const float* z_row = Prof_zone_history[1];

    struct Case {
        int index, num_frames, frames_ago;
        std::vector<PlotCall> want;
    };
    // A wrapped history takes two calls per zone. Slots 0 to index-1 (the newest) are drawn first
    // at the right end, then the older slots from the index on are drawn at the left. For example,
    // index 10 with 128 frames gives x 118 to 128 from slot 0, then x 0 to 118 from slot 10.
    const Case cases[] = {
        {10, 128, 0, {{g, 118, 128, g_row}, {g, 0, 118, g_row + 10}, {c, 118, 128, z_row}, {c, 0, 118, z_row + 10}}},
        {10, 5, 0, {{g, 0, 5, g_row + 5}, {c, 0, 5, z_row + 5}}},
        {10, 10, 0, {{g, 0, 10, g_row}, {c, 0, 10, z_row}}},
        {0, 128, 0, {{g, 128, 128, g_row}, {g, 0, 128, g_row}, {c, 128, 128, z_row}, {c, 0, 128, z_row}}},
        {100, 300, 0, {{g, 28, 128, g_row}, {g, 0, 28, g_row + 100}, {c, 28, 128, z_row}, {c, 0, 28, z_row + 100}}},
        {100, -5, 0, {{g, 0, 0, g_row + 100}, {c, 0, 0, z_row + 100}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "index " << k.index << ", " << k.num_frames << " frames");
        Prof_history_index = k.index;
        std::vector<PlotCall> calls;
        Prof_plot_history(k.num_frames, RecordPlot, &calls);
        EXPECT_EQ(k.want, calls);
    }

    // The frame shown is flagged last, in colour 0.
    Prof_history_index = 10;
    Prof_show_frame(3);
    std::vector<PlotCall> calls;
    // Each zone needs one call for 5 frames at index 10, so the third call is the marker for the
    // frame shown.
    Prof_plot_history(5, RecordPlot, &calls);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(0u, calls[2].colour);
    // The marker sits on the 128-wide axis at x = 127 - 3 = 124, however many frames are plotted.
    EXPECT_EQ(124, calls[2].first_x);
    EXPECT_EQ(124, calls[2].end_x);
    EXPECT_EQ(2.0f, calls[2].values[0]);
    EXPECT_EQ(0.0f, calls[2].values[1]);
}

TEST(ProfReport, ZoneColourHashesTheName) {
    struct Case {
        const char* name;
        uint32_t want;
    };
    const Case cases[] = {
        {"", 0x55555555},       {"_global", 0x3FA3BF4F}, {"a", 0xAAAAAB0B},
        {"ab", 0x555561D7},     {"\xff", 0xAAAAAAA9},    // a byte above 127 counts as negative
        {"prof_update", 0x5DACEFD8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The colour depends only on the name, so a zone that holds just its name is enough.
        Prof_Zone zone = {c.name};
        EXPECT_EQ(c.want, Prof_zone_colour(&zone));
    }
}

TEST(ProfReport, NumberTexts) {
    struct Case {
        float value;
        int precision;
        const char* want;
    };
    const Case cases[] = {
        {12.349f, 2, "12.34"},  // the fast cases cut digits off
        {123.456f, 2, "123.46"},  // beyond them the runtime rounds
        {0.5f, 4, "0.5000"},
        {5, 3, "5.000"},
        {-1.5f, 2, "-1.50"},
        {0.29f, 2, "0.28"},  // the float lies just below 0.29
        {0, 2, "0.00"},
        {99.999f, 2, "99.99"},
        {100, 2, "100.00"},
        {3.14159f, 3, "3.141"},
        {9.9999f, 3, "9.999"},
        {10, 3, "10.000"},
        {0.12345f, 4, "0.1234"},
        // Ten and a hundred times these round up to whole numbers in single
        // precision, as the fast cases take them.
        {0.7f, 3, "0.700"},
        {0.57f, 4, "0.5700"},
        {0.99999994f, 4, "0.9999"},
        {1, 4, "1.0000"},
        {-0.5f, 4, "-0.5000"},
        {7.6f, 0, "8"},
        {2.26f, 1, "2.3"},
        {1234.5678f, 3, "1234.568"},
        // Precisions outside 0 to 4 take the nearest there is.
        {0.5f, 9, "0.5000"},
        {2.7f, -1, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " at " << c.precision);
        char buf[64];
        // Filling the buffer with 'x' makes a missing terminator show up as a failed string
        // comparison.
        memset(buf, 'x', sizeof buf);
        Prof_number_text(buf, c.value, c.precision);
        EXPECT_STREQ(c.want, buf);
    }
    // The lookup tables map an index to its text: 42 gives "42", 7 hundredths gives ".07" and 99
    // tenths gives "9.9".
    EXPECT_STREQ("42", Prof_int_text[42]);
    EXPECT_STREQ(".07", Prof_hundredths_text[7]);
    EXPECT_STREQ("9.9", Prof_tenths_text[99]);
}

}  // namespace
