// What the profiler's tests share: a clock the test moves by hand, zone sites
// made at run time, and ways to find nodes. The profiler keeps its state for
// the life of the process, so every test case runs in a process of its own
// (ctest starts each case alone).
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tarnkellib/misc/prof_internal.h"

namespace proftest {

// Ticks and the performance counter under the test's hand: 10^9 ticks and
// 10^6 counts a second, both moved only by Spend. Installed before Prof_init.
struct FakeClock {
    static uint64_t ticks;
    static int64_t counter;
    static BOOL counter_ok;    // what the counter query returns
    static BOOL frequency_ok;  // what the frequency query returns

    static void Install();
    // Time passes at the steady rate: ms milliseconds on both.
    static void Spend(double ms);
};

// Prof_init on this thread with the fake clock.
void StartProfiler();

// A zone site: its zone and its cache, as a static site would have them.
struct Site {
    Prof_Zone zone;
    Prof_Node* cache;
    explicit Site(const char* name) : zone(), cache(&Prof_empty_node) { zone.name = name; }
};

// `ms` spent inside the site's zone, with `inner` run in the middle.
template <typename Inner>
void InZone(Site& site, double ms_before, Inner inner, double ms_after) {
    Prof_ZoneScope scope(&site.zone, &site.cache);
    FakeClock::Spend(ms_before);
    inner();
    FakeClock::Spend(ms_after);
}
inline void InZone(Site& site, double ms) {
    InZone(site, ms, [] {}, 0);
}

// Every node in the table, in slot order.
std::vector<Prof_Node*> AllNodes();
Prof_Node* GlobalNode();
// The node of the path of zones below "_global"; NULL when there is none.
Prof_Node* NodeAt(std::initializer_list<const Prof_Zone*> path);

// Records a frame: Prof_update(1).
void EndFrame();

// The zone's row of a zone-view report, or NULL.
const Prof_ReportRow* RowOf(const Prof_ReportTable* report, const Prof_Zone* zone);

// "assert <expression>, File: <file>, Line: <n>" with the file shortened to
// its name, for comparing reports without the build's directory.
std::vector<std::string> TakeShortReports();

}  // namespace proftest
