// The frame profiler. Code marks a stretch of work as a zone by placing a
// zone scope over it; the time spent there is charged to a node of a call
// tree with one node per distinct path of zones. Once per frame the host calls
// Prof_update; Prof_build_report and Prof_plot_history read the result out.
//
// A zone site:
//     static Prof_Zone zone = { "tarnkellib::FindPackageEntry" };
//     static Prof_Node* cache = &Prof_empty_node;
//     Prof_ZoneScope scope(&zone, &cache);
// or, the same, PROF_ZONE("tarnkellib::FindPackageEntry");
//
// Only the thread that called Prof_init records; a scope on any other thread,
// or before Prof_init, does nothing. Nothing here takes a lock.
#pragma once

#include <intrin.h>
#include <stdint.h>

// The thread test is inlined into every zone site; declared here as the
// platform declares it, so that callers need not pull in the whole Windows
// header for a zone.
extern "C" __declspec(dllimport) unsigned long __stdcall GetCurrentThreadId(void);

const int MAX_PROFILING_ZONES = 512;

// One static record per zone site, never freed.
struct Prof_Zone {
    const char* name;     // borrowed, never copied
    void* data;           // the zone's cell of the history, or its first report row
    uint8_t initialized;  // 1 once the zone is registered
    uint8_t visited;      // scratch flag of the update's hierarchical pass
};

struct Prof_NodeHistory;

// One node of the call tree; lives until the process ends. A node is the one
// node of its (parent, zone) pair.
struct Prof_Node {
    uint64_t start_time;  // ticks when last entered or resumed
    uint64_t self_ticks;  // this frame, outside its children
    uint64_t hier_ticks;  // this frame, its subtree included (the update fills it)
    uint32_t count;       // entries this frame
    Prof_Node* parent;
    Prof_Zone* zone;
    int recursion_depth;  // ancestors with the same zone
    Prof_NodeHistory* history;
};

// The address of the empty hash slot and the first value of every site cache.
extern Prof_Node Prof_empty_node;

// Used by the inlined zone scope; the rest of the profiler's state lives in
// prof_internal.h.
extern Prof_Node* Prof_stack;       // the current top node
extern uint32_t Prof_thread_id;     // the profiler's thread, 0 until Prof_init
// The child of Prof_stack for the zone, created when new; on the profiler's
// thread only. NULL once the profiler has stopped recording.
Prof_Node* Prof_find_child(Prof_Zone* zone);

// Where ticks come from: NULL, as shipped, reads the processor's time-stamp
// counter; a test may put any monotonic 64-bit source here.
typedef uint64_t (*Prof_TickSource)(void);
extern Prof_TickSource Prof_tick_source;

inline void Prof_read_ticks(uint64_t* ticks) {
    *ticks = Prof_tick_source ? Prof_tick_source() : __rdtsc();
}

// The profiler's one-time start, on the thread to be profiled, while no zone
// scope is open there. Later calls do nothing.
void Prof_init();

// Entering and leaving a zone, as a zone scope does; they do nothing off the
// profiler's thread. Leaving always leaves the current top node.
inline void Prof_enter_zone(Prof_Zone* zone, Prof_Node** cache) {
    if (GetCurrentThreadId() != Prof_thread_id) return;
    Prof_Node* node = *cache;
    // A site's cache belongs to one zone, so only its parent needs a look.
    if (node->parent != Prof_stack) {
        node = Prof_find_child(zone);
        if (node == 0) return;  // the profiler has stopped recording
        *cache = node;
    }
    ++node->count;
    uint64_t now;
    Prof_read_ticks(&now);
    // One reading closes the old top and opens the new one, so every tick
    // goes to exactly one node.
    Prof_stack->self_ticks += now - Prof_stack->start_time;
    Prof_stack = node;
    node->start_time = now;
}

inline void Prof_leave_zone() {
    if (GetCurrentThreadId() != Prof_thread_id) return;
    // Neither the root sentinel nor "_global" just above it is ever left, not
    // even by a scope opened before Prof_init and closed after it, or by one
    // leave too many.
    Prof_Node* parent = Prof_stack->parent;
    if (parent == 0 || parent->parent == 0) return;
    uint64_t now;
    Prof_read_ticks(&now);
    Prof_stack->self_ticks += now - Prof_stack->start_time;
    Prof_stack = parent;
    parent->start_time = now;
}

// Enters the zone for its lifetime. Scopes must nest.
struct Prof_ZoneScope {
    Prof_ZoneScope(Prof_Zone* zone, Prof_Node** cache) { Prof_enter_zone(zone, cache); }
    ~Prof_ZoneScope() { Prof_leave_zone(); }

    Prof_ZoneScope(const Prof_ZoneScope&) = delete;
    Prof_ZoneScope& operator=(const Prof_ZoneScope&) = delete;
};

#define PROF_JOIN_(a, b) a##b
#define PROF_JOIN(a, b) PROF_JOIN_(a, b)

// A zone site over the rest of the enclosing block.
#define PROF_ZONE(zone_name)                                                          \
    static Prof_Zone PROF_JOIN(prof_zone_, __LINE__) = {zone_name};                   \
    static Prof_Node* PROF_JOIN(prof_cache_, __LINE__) = &Prof_empty_node;            \
    Prof_ZoneScope PROF_JOIN(prof_scope_, __LINE__)(&PROF_JOIN(prof_zone_, __LINE__), \
                                                    &PROF_JOIN(prof_cache_, __LINE__))

// The per-frame update, on the profiler's thread, with every zone but the
// profiler's own root left. With record_frame 0 the frame is measured but not
// recorded.
void Prof_update(int record_frame);

// 0 "sort self", 1 "sort hier", 2 "sort call", 3 "sort name", 4 "sort graf"
// (the graph around the focus zone).
void Prof_use_report_mode(int mode);

struct Prof_ReportRow {
    int kind;  // 0 zone-view row or the focus row; 3 caller or descendant row in the graph
    const char* name;
    int max_recursion;
    char prefix;  // '+' has a child entered more than 0.25 times a frame; '-' the focus row
    int value_flags;
    double self;   // milliseconds
    double hier;   // milliseconds
    double count;  // entries per frame
    double heat;   // 0..1
    Prof_Zone* zone;
};

struct Prof_ReportTable {
    char* header[2];  // the frame line; the timer warning or NULL
    char* title[5];   // the column titles; the fifth is NULL
    int row_count;
    int cursor_row;  // -1 when there are no rows
    Prof_ReportRow* rows;
};

// The report at this moment in the current mode; NULL when memory ran out.
// Give it back with Prof_release_report (which takes NULL too).
Prof_ReportTable* Prof_build_report();
void Prof_release_report(Prof_ReportTable* report);

// The viewer's choices, kept between reports.
void Prof_shift_cursor(int delta);
void Prof_place_cursor(int row);
void Prof_focus_on_cursor();
void Prof_focus_on_caller();
void Prof_show_frame(int frames_ago);
void Prof_step_frame(int delta);
void Prof_choose_smoothing(int level);

typedef void (*Prof_GraphCallback)(uint32_t colour, int first_x, int end_x, const float* values, void* data);

// Hands each zone's self time per frame (seconds) for the last num_frames
// frames to the callback, oldest at x = 0.
void Prof_plot_history(int num_frames, Prof_GraphCallback callback, void* data);
uint32_t Prof_zone_colour(const Prof_Zone* zone);

// Writes value with precision decimals (0 to 4; others are clamped into that
// range) into buf, which must hold the text.
void Prof_number_text(char* buf, float value, int precision);
void Prof_init_number_text();
