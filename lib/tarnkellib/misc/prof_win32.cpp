// The profiler's platform layer: its thread, the performance counter behind
// its seconds, and the source of its ticks.
#include "tarnkellib/misc/prof_internal.h"

uint32_t Prof_thread_id = 0;
int64_t Prof_counter_frequency = 0;
Prof_CounterQuery Prof_query_frequency = QueryPerformanceFrequency;
Prof_CounterQuery Prof_query_counter = QueryPerformanceCounter;

void Prof_init_platform() {
    LARGE_INTEGER frequency;
    const BOOL ok = Prof_query_frequency(&frequency);
    PROF_ASSERT(ok == TRUE);
    Prof_counter_frequency = ok == TRUE ? frequency.QuadPart : 0;
    Prof_thread_id = GetCurrentThreadId();
}

int Prof_on_profiler_thread() {
    return GetCurrentThreadId() == Prof_thread_id ? 1 : 0;
}

// A failed reading gives the last good one, so that time never runs backward
// and no frame gets a duration made of garbage.
static double Prof_last_seconds = 0.0;

double Prof_get_seconds() {
    LARGE_INTEGER counter;
    const BOOL ok = Prof_query_counter(&counter);
    PROF_ASSERT(ok == TRUE);
    if (ok != TRUE || Prof_counter_frequency <= 0) return Prof_last_seconds;
    Prof_last_seconds = double(counter.QuadPart) / double(Prof_counter_frequency);
    return Prof_last_seconds;
}

// NULL: the time-stamp counter, read inline by every zone site.
Prof_TickSource Prof_tick_source = NULL;
