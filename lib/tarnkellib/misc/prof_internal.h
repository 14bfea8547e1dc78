// The frame profiler's own state and the functions its three units share:
// the gatherer (prof_gather), the platform layer (prof_win32) and the update
// and read-out (prof_process). Callers include prof.h; tests include this.
#pragma once

#include <windows.h>

#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/prof.h"

const int MAX_HASH_SIZE = 65536;
const int PROF_HISTORY_FRAMES = 128;

// ---- gathering (prof_gather)

extern Prof_Node Prof_dummy2;        // the root sentinel, below "_global"
extern Prof_Zone Prof_global_zone;  // "_global", entered at the start and never left
extern Prof_Zone* Prof_zones[MAX_PROFILING_ZONES];
// Zones registered; may pass MAX_PROFILING_ZONES, whose excess zones have no
// registry row (the update reports it).
extern int Prof_num_zones;
extern Prof_Node** Prof_hash;
extern int Prof_hash_size;  // 1 until the gatherer starts
extern int Prof_hash_mask;
extern int Prof_hash_count;
extern int Prof_initialized;

// Set for good when memory for a node, a table or a history ran out: from
// then on no zone records and the update does nothing; what was gathered
// stays readable.
extern int Prof_recording_stopped;

void Prof_traverse(void (*func)(Prof_Node* node));
uint32_t Prof_node_hash(const Prof_Node* parent, const Prof_Zone* zone);
void Prof_init_gather();
int Prof_count_recursion(const Prof_Node* start, const Prof_Zone* zone);
void Prof_stop_recording();
// Stops recording and reports it; NULL.
Prof_Node* Prof_out_of_memory();

// ---- platform (prof_win32)

extern int64_t Prof_counter_frequency;

// The performance-counter calls, as shipped QueryPerformanceFrequency and
// QueryPerformanceCounter; tests may put their own here.
typedef BOOL(WINAPI* Prof_CounterQuery)(LARGE_INTEGER* value);
extern Prof_CounterQuery Prof_query_frequency;
extern Prof_CounterQuery Prof_query_counter;

void Prof_init_platform();
int Prof_on_profiler_thread();
// Seconds of the performance counter. After a failed read, or without a
// frequency, the last good value (0.0 before the first).
double Prof_get_seconds();

// ---- frame update (prof_process)

struct Prof_SmoothedValue {
    double average[3];
    double average_sq[3];
    float history[PROF_HISTORY_FRAMES];
};

struct Prof_NodeHistory {
    Prof_SmoothedValue self;
    Prof_SmoothedValue hier;
    Prof_SmoothedValue count;
    int max_recursion;
};

extern double Prof_decay_time[3];
extern double Prof_smoothing_weight[3];
extern int Prof_frame_count;
extern int Prof_history_index;
extern double Prof_last_time;
extern uint64_t Prof_last_ticks;
extern double Prof_total_ticks;
extern double Prof_seconds_per_tick;
extern Prof_SmoothedValue Prof_frame_time;
extern Prof_SmoothedValue Prof_tick_rate;
extern int Prof_speedstep_warning;
extern float Prof_zone_history[MAX_PROFILING_ZONES][PROF_HISTORY_FRAMES];

extern int Prof_frames_ago;
extern int Prof_smoothing_level;
extern int Prof_report_mode;
extern Prof_Zone* Prof_focus_zone;

void Prof_init_update();
void Prof_clear_smoothed(Prof_SmoothedValue* v);
void Prof_set_smoothed(Prof_SmoothedValue* v, double x);
void Prof_update_smoothed(Prof_SmoothedValue* v, const double* weights, double x);
double Prof_get_displayed(const Prof_SmoothedValue* v);

void Prof_add_hier(Prof_Node* n);
void Prof_clear_node(Prof_Node* n);
void Prof_sum_self(Prof_Node* n);
void Prof_record_node(Prof_Node* n);

// NULL when memory ran out.
Prof_ReportTable* Prof_alloc_report(int n);
void Prof_gather_zone_view(Prof_Node* n);
void Prof_gather_graph_view(Prof_Node* n);
int Prof_has_ancestor_zone(const Prof_Node* c, const Prof_Zone* zone);
double Prof_heat(double mean_sq, double mean);
int Prof_compare_self(const void* a, const void* b);
int Prof_compare_name(const void* a, const void* b);
int Prof_compare_count(const void* a, const void* b);
int Prof_compare_graph(const void* a, const void* b);

// ---- read-out (prof_process)

extern int Prof_cursor;
extern int Prof_jump_to_focus;
extern char Prof_int_text[100][4];
extern char Prof_hundredths_text[100][4];
extern char Prof_tenths_text[100][4];

// ---- reports

// Holds recording off while the profiler reports: the report's box runs this
// thread's messages, and zone code reached from there must not grow the node
// table under a traversal or a growth in progress.
struct Prof_QuietReport {
    uint32_t saved;
    Prof_QuietReport() : saved(Prof_thread_id) { Prof_thread_id = 0; }
    ~Prof_QuietReport() { Prof_thread_id = Prof_recording_stopped ? 0 : saved; }
};

// Reports e, when false, through the assert handler with this file and line.
#define PROF_ASSERT(e)                                                                       \
    do {                                                                                     \
        if (!(e)) {                                                                          \
            Prof_QuietReport prof_quiet_;                                                    \
            ::tarnkellib::ReportAssert(TK_WIDEN(#e), TK_WIDEN(__FILE__), __LINE__);           \
        }                                                                                    \
    } while (0)
