// Recording: zone sites, the call tree, the node hash and its growth, the
// lazy start under "_global", and the thread and counter tests.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "assertreports.h"
#include "tarnkellib/misc/asserthandler.h"
#include "gtest/gtest.h"
#include "proftest.h"

using namespace proftest;

namespace {

// Runs fn on a thread of its own, bounded.
template <typename Fn>
void OnOtherThread(Fn fn) {
    // Adapts fn to CreateThread's function-pointer signature; fn is passed by address and lives on
    // this frame while the thread runs.
    struct Call {
        static DWORD WINAPI Run(void* arg) {
            (*static_cast<Fn*>(arg))();
            return 0;
        }
    };
    HANDLE thread = CreateThread(NULL, 0, Call::Run, &fn, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), thread);
    // The wait is bounded at 10 seconds, so a stuck thread fails the test instead of hanging it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
}

TEST(ProfGather, FirstZoneStartsTheGathererUnderGlobal) {
    StartProfiler();
    EXPECT_EQ(GetCurrentThreadId(), Prof_thread_id);
    // Size 1 before any zone means the table is only made when the first zone is entered.
    EXPECT_EQ(1, Prof_hash_size) << "the gatherer starts with the first zone, not with Prof_init";

    Site z("Z");
    InZone(z, 1);

    // "_global" is registered before the first real zone, so it takes index 0.
    ASSERT_EQ(2, Prof_num_zones);
    EXPECT_STREQ("_global", Prof_zones[0]->name);
    EXPECT_EQ(&z.zone, Prof_zones[1]);
    EXPECT_EQ(1, z.zone.initialized);
    EXPECT_EQ(256, Prof_hash_size);
    // The mask is size minus one, used to pick a slot from a hash.
    EXPECT_EQ(255, Prof_hash_mask);
    EXPECT_EQ(2, Prof_hash_count);

    Prof_Node* global = GlobalNode();
    ASSERT_NE(nullptr, global);
    EXPECT_EQ(&Prof_global_zone, global->zone);
    // Prof_dummy2 sits below "_global", as the bottom of the stack.
    EXPECT_EQ(&Prof_dummy2, global->parent);
    EXPECT_EQ(global, Prof_stack) << "only \"_global\" stays open";

    Prof_Node* node = NodeAt({&z.zone});
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(global, node->parent);
    EXPECT_EQ(1u, node->count);
    // The site's cache keeps the node, so the next entry from the same caller can skip the hash
    // lookup.
    EXPECT_EQ(node, z.cache);
    EXPECT_EQ(2u, AllNodes().size());
    EXPECT_TRUE(TakeShortReports().empty());
}

TEST(ProfGather, ZonesBeforeInitRecordNothingAndStartNothing) {
    // Reports and clock are set up by hand here because Prof_init must not run in this test.
    testsupport::CaptureReports();
    FakeClock::Install();
    Site z("Z");
    InZone(z, 1);
    EXPECT_EQ(1, Prof_hash_size);
    EXPECT_EQ(0, Prof_num_zones);
    EXPECT_EQ(0, z.zone.initialized);
    EXPECT_EQ(&Prof_empty_node, z.cache);
    // The stack stays at Prof_dummy2 and no ticks are charged to it.
    EXPECT_EQ(&Prof_dummy2, Prof_stack);
    EXPECT_EQ(0u, Prof_dummy2.self_ticks);
}

TEST(ProfGather, ZonesOnAnotherThreadRecordNothing) {
    StartProfiler();
    Site a("A"), b("B");
    InZone(a, 1);
    Prof_Node* node = NodeAt({&a.zone});
    ASSERT_NE(nullptr, node);
    const uint64_t self = node->self_ticks;
    const int nodes = Prof_hash_count;

    OnOtherThread([&] {
        Prof_init();  // too late: the profiler's thread stays the first caller's
        InZone(a, 1);
        InZone(b, 1, [&] { InZone(a, 1); }, 1);
    });

    // The other thread's zones changed no count, time, node, zone registration, cache or stack.
    EXPECT_EQ(1u, node->count);
    EXPECT_EQ(self, node->self_ticks);
    EXPECT_EQ(nodes, Prof_hash_count);
    EXPECT_EQ(0, b.zone.initialized);
    EXPECT_EQ(&Prof_empty_node, b.cache);
    EXPECT_EQ(GlobalNode(), Prof_stack);
    EXPECT_EQ(GetCurrentThreadId(), Prof_thread_id);
}

TEST(ProfGather, AScopeAroundProfInitLeavesNothingItDidNotEnter) {
    testsupport::CaptureReports();
    FakeClock::Install();
    Site outer("outer"), inner("inner");
    {
        Prof_ZoneScope scope(&outer.zone, &outer.cache);
        // The scope was entered before Prof_init, so its leave must pop nothing the started
        // gatherer pushed.
        Prof_init();
    }
    EXPECT_EQ(&Prof_dummy2, Prof_stack);
    EXPECT_EQ(1, Prof_hash_size);

    // And once started, "_global" stays below everything.
    {
        Prof_ZoneScope scope(&outer.zone, &outer.cache);
        // Two leaves for one enter: the extra leave must not drop below "_global".
        Prof_leave_zone();  // one leave too many
        Prof_leave_zone();
    }
    InZone(inner, 1);
    // After the extra leave, the top node's parent is still Prof_dummy2, so "_global" remained at
    // the bottom.
    EXPECT_EQ(&Prof_dummy2, Prof_stack->parent);
    EXPECT_NE(nullptr, NodeAt({&inner.zone}));
}

TEST(ProfGather, RecursionGetsANodeOfItsOwnWithItsDepth) {
    StartProfiler();
    Site a("A"), b("B");
    // A inside B inside A: the inner A gets its own node under B rather than reusing the outer
    // A's.
    InZone(a, 1, [&] { InZone(b, 1, [&] { InZone(a, 1); }, 1); }, 1);

    Prof_Node* outer = NodeAt({&a.zone});
    Prof_Node* middle = NodeAt({&a.zone, &b.zone});
    Prof_Node* inner = NodeAt({&a.zone, &b.zone, &a.zone});
    ASSERT_TRUE(outer && middle && inner);
    EXPECT_NE(outer, inner);
    EXPECT_EQ(middle, inner->parent);
    EXPECT_EQ(0, outer->recursion_depth);
    EXPECT_EQ(0, middle->recursion_depth);
    // recursion_depth counts ancestors that belong to the same zone: the inner A has one.
    EXPECT_EQ(1, inner->recursion_depth);
    EXPECT_EQ(3, Prof_num_zones) << "a zone is registered once";

    // Deeper: the count takes every ancestor of the zone.
    auto a_in_b = [&](auto inner) { InZone(a, 0, [&] { InZone(b, 0, inner, 0); }, 0); };
    a_in_b([&] { a_in_b([&] { InZone(a, 0); }); });
    Prof_Node* third = NodeAt({&a.zone, &b.zone, &a.zone, &b.zone, &a.zone});
    ASSERT_NE(nullptr, third);
    // The innermost A has two A ancestors, so its depth is 2.
    EXPECT_EQ(2, third->recursion_depth);
    EXPECT_EQ(1, NodeAt({&a.zone, &b.zone, &a.zone, &b.zone})->recursion_depth);
}

TEST(ProfGather, OneSiteUnderTwoCallersKeepsTwoNodes) {
    StartProfiler();
    Site p("P"), q("Q"), f("F");
    std::vector<Prof_Node*> cached;
    for (int i = 0; i < 3; ++i) {
        InZone(p, 0, [&] { InZone(f, 1); }, 0);
        cached.push_back(f.cache);
        InZone(q, 0, [&] { InZone(f, 1); }, 0);
        cached.push_back(f.cache);
        InZone(q, 0, [&] { InZone(f, 1); }, 0);  // the cached node, unchanged caller
        cached.push_back(f.cache);
    }
    Prof_Node* under_p = NodeAt({&p.zone, &f.zone});
    Prof_Node* under_q = NodeAt({&q.zone, &f.zone});
    ASSERT_TRUE(under_p && under_q);
    EXPECT_NE(under_p, under_q);
    EXPECT_EQ(3u, under_p->count);
    // Each round enters F under P once and under Q twice, so 3 and 6.
    EXPECT_EQ(6u, under_q->count);
    for (size_t i = 0; i < cached.size(); ++i) {
        SCOPED_TRACE(i);
        // Positions 0, 3 and 6 follow a P call; the cache must switch to the node of each new
        // caller.
        EXPECT_EQ(i % 3 == 0 ? under_p : under_q, cached[i]);
    }
    EXPECT_EQ(5u, AllNodes().size()) << "_global, P, Q, F under P, F under Q, nothing else";
}

TEST(ProfGather, SelfTimeOfAParentLeavesOutItsChild) {
    StartProfiler();
    Site parent("parent"), child("child");
    FakeClock::Spend(0);
    InZone(parent, 0.010, [&] { InZone(child, 0.020); }, 0.015);
    FakeClock::Spend(0.005);
    InZone(child, 0.003);

    // The fake clock runs at 1,000,000 ticks per second: the parent's 0.010 s plus 0.015 s gives
    // 25000 ticks, with the child's 0.020 s left out.
    EXPECT_EQ(25000u, NodeAt({&parent.zone})->self_ticks);
    EXPECT_EQ(20000u, NodeAt({&parent.zone, &child.zone})->self_ticks);
    EXPECT_EQ(3000u, NodeAt({&child.zone})->self_ticks);
    // The 0.005 s spent between zones is charged to "_global".
    EXPECT_EQ(5000u, GlobalNode()->self_ticks) << "between the zones, after the start";
    EXPECT_EQ(FakeClock::ticks, GlobalNode()->start_time) << "the parent resumes at the child's end";
}

TEST(ProfGather, HashOfAParentAndAZone) {
    struct Case {
        uint32_t parent, zone, want;
    };
    // The expected values fit a wrapped sum s of the two addresses plus s shifted right by 8 with
    // sign. For example, 0x80000000 + 0x100 gives s = 0x80000100; shifted, 0xff800001; their
    // wrapped sum is 0x7f800101.
    const Case cases[] = {
        {0x00000000, 0x00000000, 0x00000000},
        {0x00001000, 0x00002000, 0x00003030},
        {0x00402010, 0x00403f20, 0x0080df8f},
        // The sum wraps and the shift carries the sign.
        {0x80000000, 0x00000100, 0x7f800101},
        {0xffffff00, 0x00000001, 0xffffff00},
        {0xf0000000, 0x20000000, 0x10100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        // The hash is given bare integers as pointers; the test relies on it using only their
        // values.
        EXPECT_EQ(c.want, Prof_node_hash(reinterpret_cast<const Prof_Node*>(c.parent),
                                         reinterpret_cast<const Prof_Zone*>(c.zone)));
    }
}

// The probe step, written out here to check where colliding nodes land.
uint32_t ProbeStep(uint32_t h) {
    // Shifts h left and arithmetically right by 4, adds the two and forces the result odd. For h =
    // 0x3030 that gives 0x30300 + 0x303 = 0x30603. In a power-of-two table an odd step visits
    // every slot before repeating.
    return ((h << 4) + static_cast<uint32_t>(static_cast<int32_t>(h) >> 4)) | 1;
}

TEST(ProfGather, CollidingNodesProbeWithTheOddStep) {
    StartProfiler();
    Site first("first");
    InZone(first, 0);
    Prof_Node* global = GlobalNode();

    // Sites whose nodes under "_global" start at the same slot as the first's.
    const uint32_t h = Prof_node_hash(global, &first.zone);
    const uint32_t slot = h & 255;
    // If "_global" held that slot the collision setup would not hold, so the test stops there.
    ASSERT_NE(global, Prof_hash[slot]) << "\"_global\" took the slot; choose other sites";
    EXPECT_EQ(NodeAt({&first.zone}), Prof_hash[slot]);
    // Twenty thousand sites are scanned to find three whose nodes hash to the same starting slot.
    std::vector<Site>* candidates = new std::vector<Site>(20000, Site("colliding"));  // kept: one address each
    std::vector<Site*> sites;
    for (size_t i = 0; i < candidates->size() && sites.size() < 3; ++i) {
        if ((Prof_node_hash(global, &(*candidates)[i].zone) & 255) == slot) sites.push_back(&(*candidates)[i]);
    }
    ASSERT_EQ(3u, sites.size());

    // Each is found along its own probe sequence, past taken slots only.
    for (Site* s : sites) {
        InZone(*s, 0);
        Prof_Node* node = NodeAt({&s->zone});
        const uint32_t hs = Prof_node_hash(global, &s->zone);
        uint32_t at = hs & 255;
        int steps = 0;
        while (Prof_hash[at] != node) {
            // Reaching an empty slot would mean a lookup along this sequence stops before the
            // node.
            ASSERT_NE(&Prof_empty_node, Prof_hash[at]) << "the probe ended at an empty slot";
            at = (at + ProbeStep(hs)) & 255;
            // A bound on the walk, since the table has 256 slots.
            ASSERT_LT(++steps, 256);
        }
        EXPECT_GE(steps, 1) << "it collided, so it moved on";
    }
}

TEST(ProfGather, TableGrowsAtThe130thNodeAndKeepsEveryNode) {
    StartProfiler();
    std::vector<Site*> sites;
    for (int i = 0; i < 200; ++i) sites.push_back(new Site("many"));

    // "_global" and 128 zones below it: 129 nodes in 256 slots.
    for (int i = 0; i < 128; ++i) InZone(*sites[i], 0);
    // 129 nodes fill just over half of 256 slots; one more triggers the doubling.
    ASSERT_EQ(129, Prof_hash_count);
    ASSERT_EQ(256, Prof_hash_size);
    std::vector<Prof_Node*> before = AllNodes();

    InZone(*sites[128], 0);
    EXPECT_EQ(512, Prof_hash_size);
    EXPECT_EQ(511, Prof_hash_mask);
    EXPECT_EQ(130, Prof_hash_count);
    EXPECT_EQ(130u, AllNodes().size());

    // Every earlier node is found again, the same node.
    Prof_Node* global = GlobalNode();
    ASSERT_EQ(global, Prof_stack);
    for (int i = 0; i < 128; ++i) {
        SCOPED_TRACE(i);
        // Prof_find_child looks under the current stack top, "_global", through the regrown table.
        Prof_Node* node = Prof_find_child(&sites[i]->zone);
        EXPECT_EQ(sites[i]->cache, node);
        EXPECT_EQ(global, node->parent);
    }
    EXPECT_EQ(130, Prof_hash_count) << "finding creates nothing";
    const std::vector<Prof_Node*> after = AllNodes();
    for (Prof_Node* node : before) {
        EXPECT_NE(after.end(), std::find(after.begin(), after.end(), node)) << node->zone->name;
    }

    // Entering again through the caches counts on the same nodes.
    for (int i = 0; i < 129; ++i) InZone(*sites[i], 0);
    for (int i = 0; i < 129; ++i) EXPECT_EQ(2u, sites[i]->cache->count);
    EXPECT_EQ(130, Prof_hash_count);
}

// 200 zones each over the same 200 zones: with "_global" 40,201 nodes, past
// the 32,770th, which grows 65,536 slots to 131,072.
struct TwoLevels {
    // 200 outer sites times 200 inner sites give 40,000 inner nodes; adding the outer ones and
    // "_global" gives 40,201.
    std::vector<Site> outer{200, Site("outer")};
    std::vector<Site> inner{200, Site("inner")};

    void Enter() {
        for (Site& o : outer) {
            // The scope keeps each outer zone open while the inner zones are entered beneath it.
            Prof_ZoneScope scope(&o.zone, &o.cache);
            for (Site& in : inner) InZone(in, 0);
        }
    }
};

TEST(ProfGather, GrowingPastTheLargestExpectedSizeIsReportedOnce) {
    StartProfiler();
    TwoLevels* levels = new TwoLevels;  // kept: the nodes point at its zones
    levels->Enter();

    EXPECT_EQ(131072, Prof_hash_size);
    EXPECT_EQ(40201, Prof_hash_count);
    const std::vector<std::string> reports = TakeShortReports();
    ASSERT_EQ(1u, reports.size());
    // A single report for the whole run, with the exact text.
    EXPECT_EQ("assert size <= MAX_HASH_SIZE, File: prof_gather.cpp, Line: 80", reports[0]);

    // Recording went on: a node made before the growth and one after.
    EXPECT_EQ(1u, NodeAt({&levels->outer[0].zone, &levels->inner[0].zone})->count);
    EXPECT_EQ(1u, NodeAt({&levels->outer[199].zone, &levels->inner[199].zone})->count);
    EXPECT_EQ(GlobalNode(), Prof_stack);
}

// Code run on the profiler's thread while a report of the profiler is out (a
// box runs the thread's messages; here the log callback stands for them).
Site* ZoneDuringReport = NULL;
int ReportsSeen = 0;

// Called for each report; it counts the report and enters nested zones, which must record nothing.
void __cdecl EnterAZoneWhileReporting(const char*, ...) {
    ++ReportsSeen;
    InZone(*ZoneDuringReport, 0, [] { InZone(*ZoneDuringReport, 0); }, 0);
}

TEST(ProfGather, ZonesEnteredWhileTheProfilerReportsRecordNothing) {
    StartProfiler();
    ZoneDuringReport = new Site("during the report");
    tarnkellib::AssertLogCallback = EnterAZoneWhileReporting;

    // The growth to 131,072 slots reports before it takes the old table apart.
    TwoLevels* levels = new TwoLevels;
    levels->Enter();
    EXPECT_EQ(1, ReportsSeen);
    // The zone entered during the report never got initialized, so nothing was recorded for it.
    EXPECT_EQ(0, ZoneDuringReport->zone.initialized);
    EXPECT_EQ(131072, Prof_hash_size);
    EXPECT_EQ(40201, Prof_hash_count);
    // Nodes, table size and stack are unchanged by the zones entered during the report.
    EXPECT_EQ(40201u, AllNodes().size());
    EXPECT_EQ(GlobalNode(), Prof_stack);
    EXPECT_EQ(GetCurrentThreadId(), Prof_thread_id) << "recording goes on after the report";
}

TEST(ProfGather, FailedCounterReadsAreReportedAndTimeStands) {
    struct Case {
        const char* what;
        BOOL frequency_ok;
        BOOL counter_ok;
        std::vector<std::string> reports;
        double seconds;  // of the failing read, after a good one at 2 s
    };
    const Case cases[] = {
        {"frequency", FALSE, TRUE, {"assert ok == TRUE, File: prof_win32.cpp, Line: 13"}, 0.0},
        {"counter", TRUE, FALSE, {"assert ok == TRUE, File: prof_win32.cpp, Line: 29"}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::CaptureReports();
        FakeClock::Install();
        FakeClock::frequency_ok = c.frequency_ok;
        // With the fake frequency, 2,000,000 ticks read as the 2 s good reading before the
        // failure.
        FakeClock::counter = 2000000;
        Prof_init_platform();
        Prof_get_seconds();
        FakeClock::counter_ok = c.counter_ok;
        // The next read fails (counter case) or comes after a failed frequency (frequency case).
        FakeClock::counter = 3000000;
        std::vector<std::string> reports = TakeShortReports();
        const double seconds = Prof_get_seconds();
        // A failed counter read gives the last good 2.0. With a failed frequency, the readings
        // stay 0.0.
        EXPECT_EQ(c.seconds, seconds) << "a failed reading gives the last good one";
        std::vector<std::string> more = TakeShortReports();
        reports.insert(reports.end(), more.begin(), more.end());
        // Reports from init and from both reads are compared together, in order.
        EXPECT_EQ(c.reports, reports);
        // Restores the fake clock so the next case starts from good reads.
        FakeClock::frequency_ok = TRUE;
        FakeClock::counter_ok = TRUE;
    }
}

TEST(ProfGather, TheRealCountersRun) {
    testsupport::CaptureReports();
    Prof_init();
    EXPECT_GT(Prof_counter_frequency, 0);
    uint64_t t0, t1;
    Prof_read_ticks(&t0);
    const double s0 = Prof_get_seconds();
    Sleep(20);
    Prof_read_ticks(&t1);
    const double s1 = Prof_get_seconds();
    EXPECT_GT(t1, t0);
    // 20 ms asleep must show as at least 15 ms, which leaves room for timer granularity.
    EXPECT_GE(s1 - s0, 0.015);
    EXPECT_TRUE(testsupport::TakeReports().empty());
}

}  // namespace
