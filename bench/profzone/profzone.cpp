// The cost of a profiler zone scope, in nanoseconds per entry and exit.
//  - Cached: on the profiler's thread, a zone whose site cache holds its node
//    (every visit from the same caller after the first), against exactly what
//    that path needs: a thread-id query and a time-stamp read on entry and on
//    exit, and the count increment.
//  - Inert: the same zone site before Prof_init and on a thread other than
//    the profiler's, against the two thread-id queries it needs.
// Both sides run in interleaved trials; each figure is the median.
// Usage: profzone [trials]
#include <windows.h>
#include <intrin.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "benchutil.h"
#include "tarnkellib/misc/prof.h"

namespace {

const double kTarget = 1.25;
const int kIterations = 1000000;

Prof_Zone OuterZone = {"bench outer"};
Prof_Node* OuterCache = &Prof_empty_node;
Prof_Zone BenchZone = {"bench zone"};
Prof_Node* BenchCache = &Prof_empty_node;

// What the bare operations touch, kept in memory as the profiler's are.
DWORD BareThreadId = 0;
uint32_t BareCount = 0;
uint64_t BareTicks = 0;

__attribute__((noinline)) double TimeZones(int n) {
    const double start = bench::NowSeconds();
    for (int i = 0; i < n; ++i) {
        Prof_ZoneScope scope(&BenchZone, &BenchCache);
    }
    return (bench::NowSeconds() - start) / n * 1e9;
}

// Entry: the thread test, the count, a tick reading; exit: the thread test and
// a tick reading.
__attribute__((noinline)) double TimeBare(int n) {
    const double start = bench::NowSeconds();
    for (int i = 0; i < n; ++i) {
        if (GetCurrentThreadId() == BareThreadId) {
            ++BareCount;
            BareTicks -= __rdtsc();
        }
        if (GetCurrentThreadId() == BareThreadId) BareTicks += __rdtsc();
    }
    return (bench::NowSeconds() - start) / n * 1e9;
}

struct Figures {
    double zone, bare;
    double Ratio() const { return zone / bare; }
};

// bare_thread_id: the id the bare loop compares with, matching the calling
// thread as Prof_thread_id does or not.
Figures Measure(int trials, DWORD bare_thread_id) {
    BareThreadId = bare_thread_id;
    TimeZones(kIterations / 10);
    TimeBare(kIterations / 10);
    std::vector<double> zone, bare;
    for (int i = 0; i < trials; ++i) {
        zone.push_back(TimeZones(kIterations));
        bare.push_back(TimeBare(kIterations));
    }
    return {bench::Median(zone), bench::Median(bare)};
}

struct ThreadJob {
    int trials;
    Figures figures;
};

DWORD WINAPI MeasureOffThread(void* arg) {
    ThreadJob* job = static_cast<ThreadJob*>(arg);
    job->figures = Measure(job->trials, GetCurrentThreadId() + 1);
    return 0;
}

void Print(const char* what, const char* bare, const Figures& f) {
    printf("%-38s %6.2f ns per pair; %-44s %6.2f ns; ratio %.2f\n", what, f.zone, bare, f.bare, f.Ratio());
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? atoi(argv[1]) : 31;
    if (trials <= 0) {
        fprintf(stderr, "usage: profzone [trials]\n");
        printf("ratio=nan target<=%.2f\n", kTarget);
        return 2;
    }
    printf("median of %d interleaved trials of %d entries and exits each\n", trials, kIterations);

    const Figures before_init = Measure(trials, GetCurrentThreadId() + 1);
    Print("inert zone before Prof_init:", "two thread-id queries:", before_init);

    Prof_init();
    ThreadJob job = {trials, {0, 0}};
    HANDLE thread = CreateThread(NULL, 0, MeasureOffThread, &job, 0, NULL);
    if (thread == NULL || WaitForSingleObject(thread, 600000) != WAIT_OBJECT_0) {
        fprintf(stderr, "profzone: the other thread did not finish\n");
        printf("ratio=nan target<=%.2f\n", kTarget);
        return 1;
    }
    CloseHandle(thread);
    Print("inert zone on another thread:", "two thread-id queries:", job.figures);

    // Inside an outer zone, so that the site's cached node stays the child of
    // the top and every entry takes the cached path.
    Prof_ZoneScope outer(&OuterZone, &OuterCache);
    const Figures cached = Measure(trials, GetCurrentThreadId());
    Print("cached zone on the profiler's thread:", "two thread-id queries and ticks, a count:", cached);
    if (BenchCache == &Prof_empty_node || BenchCache->parent != Prof_stack) {
        fprintf(stderr, "profzone: the zone did not take the cached path\n");
        printf("ratio=nan target<=%.2f\n", kTarget);
        return 1;
    }

    double worst = cached.Ratio();
    if (before_init.Ratio() > worst) worst = before_init.Ratio();
    if (job.figures.Ratio() > worst) worst = job.figures.Ratio();
    printf("ratio=%.2f target<=%.2f\n", worst, kTarget);
    return 0;
}
