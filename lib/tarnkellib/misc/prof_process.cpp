// The profiler's frame update and read-out. Once a frame the nodes' raw
// counters become hierarchical times, smoothed at three levels with a history
// of the last 128 frames; reports, the graph of zone times and the number
// texts read the result.
#include "tarnkellib/misc/prof_internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

double Prof_decay_time[3];
double Prof_smoothing_weight[3];
int Prof_frame_count = 0;
int Prof_history_index = 0;
double Prof_last_time = 0.0;
uint64_t Prof_last_ticks = 0;
double Prof_total_ticks = 0.0;
double Prof_seconds_per_tick = 0.0;
Prof_SmoothedValue Prof_frame_time;
Prof_SmoothedValue Prof_tick_rate;
int Prof_speedstep_warning = 0;
float Prof_zone_history[MAX_PROFILING_ZONES][PROF_HISTORY_FRAMES];

int Prof_frames_ago = 0;
int Prof_smoothing_level = 1;
int Prof_report_mode = 0;
Prof_Zone* Prof_focus_zone = &Prof_global_zone;

int Prof_cursor = 0;
int Prof_jump_to_focus = 0;

static Prof_Zone Prof_update_zone = {"prof_update"};
static Prof_Node* Prof_update_cache = &Prof_empty_node;

static const int PROF_HISTORY_MASK = PROF_HISTORY_FRAMES - 1;
static int Prof_clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// ---- smoothed values

void Prof_clear_smoothed(Prof_SmoothedValue* v) { memset(v, 0, sizeof *v); }

void Prof_set_smoothed(Prof_SmoothedValue* v, double x) {
    for (int i = 0; i < 3; ++i) {
        v->average[i] = x;
        v->average_sq[i] = x * x;
    }
    v->history[Prof_history_index] = static_cast<float>(x);
}

void Prof_update_smoothed(Prof_SmoothedValue* v, const double* weights, double x) {
    for (int i = 0; i < 3; ++i) {
        v->average[i] = v->average[i] * weights[i] + (1 - weights[i]) * x;
        v->average_sq[i] = v->average_sq[i] * weights[i] + (1 - weights[i]) * x * x;
    }
    v->history[Prof_history_index] = static_cast<float>(x);
}

// The average at the chosen level, or the value of the frame shown.
double Prof_get_displayed(const Prof_SmoothedValue* v) {
    if (Prof_frames_ago != 0) return v->history[(Prof_history_index - Prof_frames_ago) & PROF_HISTORY_MASK];
    return v->average[Prof_smoothing_level];
}

void Prof_init_update() {
    Prof_last_time = 0;
    // Level 0 needs no decay time: its weight is always 0.
    Prof_decay_time[1] = 0.8f;
    Prof_decay_time[2] = 2.5f;
    Prof_frame_count = 0;
    Prof_report_mode = 0;
    Prof_clear_smoothed(&Prof_frame_time);
    for (int i = 0; i < 3; ++i) Prof_frame_time.average[i] = 0.001;
}

void Prof_use_report_mode(int mode) { Prof_report_mode = mode; }

// ---- node passes

// Each of n's ancestors-or-self gets n's self time, but in a recursive chain
// only the innermost node of each zone does, so that summed over a zone's
// nodes every tick of its inclusive time counts once.
void Prof_add_hier(Prof_Node* n) {
    for (Prof_Node* p = n; p != NULL && p->zone != NULL; p = p->parent) {
        if (!p->zone->visited) {
            p->hier_ticks += n->self_ticks;
            p->zone->visited = 1;
        }
    }
    for (Prof_Node* p = n; p != NULL && p->zone != NULL; p = p->parent) p->zone->visited = 0;
}

// The open nodes' start times stay: they go on timing across the clear.
void Prof_clear_node(Prof_Node* n) {
    n->self_ticks = 0;
    n->hier_ticks = 0;
    n->count = 0;
}

void Prof_sum_self(Prof_Node* n) { Prof_total_ticks += static_cast<double>(n->self_ticks); }

void Prof_record_node(Prof_Node* n) {
    if (n->history == NULL) {
        if (Prof_recording_stopped) return;
        n->history = new (std::nothrow) Prof_NodeHistory();
        if (n->history == NULL) {
            Prof_out_of_memory();
            return;
        }
    }
    Prof_NodeHistory* h = n->history;
    if (n->recursion_depth > h->max_recursion) h->max_recursion = n->recursion_depth;

    const double self = static_cast<double>(n->self_ticks) * Prof_seconds_per_tick;
    const double hier = static_cast<double>(n->hier_ticks) * Prof_seconds_per_tick;
    const double count = static_cast<double>(n->count);
    // The first three frames seed the averages instead of ramping up from 0.
    if (Prof_frame_count < 3) {
        Prof_set_smoothed(&h->self, self);
        Prof_set_smoothed(&h->hier, hier);
        Prof_set_smoothed(&h->count, count);
    } else {
        Prof_update_smoothed(&h->self, Prof_smoothing_weight, self);
        Prof_update_smoothed(&h->hier, Prof_smoothing_weight, hier);
        Prof_update_smoothed(&h->count, Prof_smoothing_weight, count);
    }

    // A zone past the registry has no history row.
    float* zone_cell = static_cast<float*>(n->zone->data);
    if (zone_cell != NULL) *zone_cell += self;
}

// ---- number texts

// Filled on first use; entry i holds the text and its NUL.
char Prof_int_text[100][4];
char Prof_hundredths_text[100][4];
char Prof_tenths_text[100][4];

static const char* const PROF_PRECISION_FORMATS[5] = {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f"};

void Prof_init_number_text() {
    for (int i = 0; i < 100; ++i) {
        snprintf(Prof_int_text[i], 4, "%d", i);
        snprintf(Prof_hundredths_text[i], 4, ".%02d", i);
        snprintf(Prof_tenths_text[i], 4, "%d.%d", i / 10, i % 10);
    }
}

// Through memory: the x87 arithmetic of this target keeps excess precision across a cast,
// and a whole part and digits from differently rounded values disagree (digit index 100).
static double Prof_single(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}

// The fast cases cut further digits off rather than round, and work in
// double precision on the float given, as the value stands.
void Prof_number_text(char* buf, float value, int precision) {
    if (Prof_int_text[0][0] == 0) Prof_init_number_text();
    precision = Prof_clamp(precision, 0, 4);

    if (precision == 2 && value >= 0 && value < 100) {
        const int i = static_cast<int>(value);
        const int f = static_cast<int>((static_cast<double>(value) - i) * 100);
        strcpy(buf, Prof_int_text[i]);
        strcat(buf, Prof_hundredths_text[f]);
    } else if (precision == 3 && value >= 0 && value < 10) {
        const double t = Prof_single(static_cast<double>(value) * 10);
        const int i = static_cast<int>(t);
        const int f = static_cast<int>((t - i) * 100);
        strcpy(buf, Prof_tenths_text[i]);
        strcat(buf, Prof_hundredths_text[f] + 1);
    } else if (precision == 4 && value >= 0 && value < 1) {
        const double t = Prof_single(static_cast<double>(value) * 100);
        const int i = static_cast<int>(t);
        const int f = static_cast<int>((t - i) * 100);
        strcpy(buf, "0");
        strcat(buf, Prof_hundredths_text[i]);
        strcat(buf, Prof_hundredths_text[f] + 1);
    } else {
        sprintf(buf, PROF_PRECISION_FORMATS[precision], static_cast<double>(value));
    }
}

// ---- the frame update

static void Prof_measure_frame(double* dt, double* rate) {
    // Without a previous reading or a measurable length, a frame takes 1 ms.
    const double now = Prof_get_seconds();
    if (Prof_frame_count == 0) {
        *dt = 0.001;
    } else {
        *dt = now - Prof_last_time;
        if (*dt == 0) *dt = 0.001;
    }
    Prof_last_time = now;

    // After T seconds an old value keeps a tenth of its weight; level 0
    // always equals the latest value.
    Prof_smoothing_weight[0] = 0;
    for (int i = 1; i < 3; ++i) Prof_smoothing_weight[i] = pow(0.1, *dt / Prof_decay_time[i]);

    uint64_t now_ticks;
    Prof_read_ticks(&now_ticks);
    uint64_t elapsed;
    if (Prof_frame_count == 0) {
        // No previous reading: the ticks recorded so far stand for the frame.
        Prof_total_ticks = 0;
        Prof_traverse(Prof_sum_self);
        if (Prof_total_ticks == 0) Prof_total_ticks = 1;
        elapsed = static_cast<uint64_t>(Prof_total_ticks);
    } else {
        elapsed = now_ticks - Prof_last_ticks;
        if (elapsed == 0) elapsed = 1;
    }
    Prof_last_ticks = now_ticks;
    *rate = static_cast<double>(elapsed) / *dt;
}

// The time-stamp counter does not run at a steady rate against the
// performance counter (as on processors that change their clock) when the
// smoothed tick rate deviates by more than 8 % at level 1.
static void Prof_check_timer(double rate) {
    if (Prof_frame_count < 3) {
        Prof_set_smoothed(&Prof_tick_rate, rate);
    } else {
        Prof_update_smoothed(&Prof_tick_rate, Prof_smoothing_weight, rate);
    }
    const double a = Prof_tick_rate.average[1];
    const double q = Prof_tick_rate.average_sq[1];
    if (a == 0) {
        Prof_speedstep_warning = 0;
    } else {
        Prof_speedstep_warning = sqrt(fabs(q - a * a)) / fabs(a) > 0.08 ? 1 : 0;
    }
}

// Points every zone with a registry row at its cell of the history slot of
// this frame, cleared, for the nodes to sum their self times into.
static void Prof_open_zone_history() {
    const int rows = Prof_num_zones < MAX_PROFILING_ZONES ? Prof_num_zones : MAX_PROFILING_ZONES;
    for (int i = 0; i < rows; ++i) {
        float* cell = &Prof_zone_history[i][Prof_history_index];
        *cell = 0;
        Prof_zones[i]->data = cell;
    }
}

// Every zone but "_global" must have been left by now. The update carries on
// after any of its reports, so that a misplaced call still leaves the next
// frame clean.
void Prof_update(int record_frame) {
    // Once memory ran out nothing records, and the stack may stand anywhere.
    if (Prof_recording_stopped) return;
    PROF_ASSERT(Prof_stack && (Prof_stack->parent == &Prof_dummy2));
    PROF_ASSERT(Prof_initialized);

    // Inside a zone of its own, so that its cost shows in the profile. An
    // update before any zone was entered starts the gatherer here, under
    // "_global": the first report above fires once, for that update only,
    // and the next update is clean. Off the profiler's thread the zone is
    // not entered and the update still runs.
    Prof_enter_zone(&Prof_update_zone, &Prof_update_cache);

    // Zones past the registry have no history row and no report row: the
    // passes below skip them where a row is needed, and their nodes still
    // add to the times of the zones above them. The report comes back every
    // update until the assert handler is told to ignore it.
    PROF_ASSERT(Prof_num_zones <= MAX_PROFILING_ZONES);
    Prof_traverse(Prof_add_hier);

    double dt, rate;
    Prof_measure_frame(&dt, &rate);
    Prof_check_timer(rate);

    if (record_frame) {
        // This frame's rate, not a smoothed one, converts this frame's ticks.
        Prof_seconds_per_tick = rate != 0 ? 1 / rate : 0;
        Prof_open_zone_history();
        Prof_traverse(Prof_record_node);
        ++Prof_frame_count;
        // Smoothed from the starting values on, never set.
        Prof_update_smoothed(&Prof_frame_time, Prof_smoothing_weight, dt);
        Prof_history_index = (Prof_history_index + 1) & PROF_HISTORY_MASK;
    }

    Prof_traverse(Prof_clear_node);
    // The tail of the update stays in its node and counts in the next frame.
    Prof_leave_zone();
}

// ---- the viewer's controls

void Prof_shift_cursor(int delta) {
    Prof_cursor += delta;
}

void Prof_place_cursor(int row) {
    Prof_cursor = row;
}

// The jump is set even when nothing changed, so that the next build puts the
// cursor on the focus zone's row.
void Prof_focus_on_cursor() {
    Prof_ReportTable* report = Prof_build_report();
    if (report != NULL && report->cursor_row >= 0) {
        Prof_focus_zone = report->rows[report->cursor_row].zone;
        Prof_report_mode = 4;
    }
    Prof_release_report(report);
    Prof_jump_to_focus = 1;
}

// In the graph view the rows before the focus row are its callers in
// ascending time, so the last of them is the largest.
void Prof_focus_on_caller() {
    const Prof_Zone* old = Prof_focus_zone;
    Prof_ReportTable* report = Prof_build_report();
    if (report != NULL) {
        for (int i = 0; i < report->row_count && report->rows[i].kind != 0; ++i) {
            if (report->rows[i].zone != old) Prof_focus_zone = report->rows[i].zone;
        }
    }
    Prof_release_report(report);
    Prof_jump_to_focus = 1;
}

void Prof_show_frame(int frames_ago) {
    Prof_frames_ago = Prof_clamp(frames_ago, 0, PROF_HISTORY_FRAMES - 1);
}

// A positive delta moves toward the present.
void Prof_step_frame(int delta) {
    Prof_frames_ago = Prof_clamp(Prof_frames_ago - delta, 0, PROF_HISTORY_FRAMES - 1);
}

void Prof_choose_smoothing(int level) {
    Prof_smoothing_level = Prof_clamp(level, 0, 2);
}

// ---- report primitives

// A report of n zeroed records; NULL, with nothing left allocated, when
// memory ran out.
Prof_ReportTable* Prof_alloc_report(int n) {
    if (n < 0) n = 0;
    Prof_ReportTable* report = new (std::nothrow) Prof_ReportTable();
    if (report == NULL) return NULL;
    // Every field starts at zero; the builder sets names, prefixes and zones.
    report->rows = new (std::nothrow) Prof_ReportRow[n > 0 ? n : 1]();
    if (report->rows == NULL) {
        delete report;
        return NULL;
    }
    report->row_count = n;
    return report;
}

// The node's displayed values, in milliseconds and entries per frame.
static void Prof_add_values(Prof_ReportRow* row, const Prof_NodeHistory* h) {
    row->self += Prof_get_displayed(&h->self) * 1000;
    row->hier += Prof_get_displayed(&h->hier) * 1000;
    row->count += Prof_get_displayed(&h->count);
}

// The deepest recursion among the nodes entered often enough to count.
static void Prof_raise_recursion(Prof_ReportRow* row, const Prof_NodeHistory* h) {
    if (h->max_recursion > row->max_recursion) row->max_recursion = h->max_recursion;
}

// A zone's records while a report is built; NULL for a zone without any (the
// root sentinel, a zone past the registry).
static Prof_ReportRow* Prof_rows_of(const Prof_Zone* zone) {
    return zone != NULL ? static_cast<Prof_ReportRow*>(zone->data) : NULL;
}

// A node's share of its zone's row. The heat accumulator adds up the nodes'
// RMS values: its square root is their sum.
void Prof_gather_zone_view(Prof_Node* n) {
    const Prof_NodeHistory* h = n->history;
    Prof_ReportRow* row = Prof_rows_of(n->zone);
    if (h == NULL || row == NULL) return;

    Prof_add_values(row, h);
    if (Prof_get_displayed(&h->count) > 0.25) {
        Prof_raise_recursion(row, h);
        Prof_ReportRow* parent_row = Prof_rows_of(n->parent->zone);
        if (parent_row != NULL) parent_row->prefix = '+';
    }

    if (Prof_frames_ago == 0) {
        const Prof_SmoothedValue* v = Prof_report_mode == 1 ? &h->hier : &h->self;
        const double x = v->average_sq[Prof_smoothing_level] * 1000000;  // seconds² to ms²
        row->heat = row->heat == 0 ? x : row->heat + x + 2 * sqrt(x * row->heat);
    }
}

// A zone's three graph records: what runs below the focus zone [0], what
// calls it [1], and the focus zone itself [2].
void Prof_gather_graph_view(Prof_Node* n) {
    const Prof_NodeHistory* h = n->history;
    if (h == NULL) return;
    const Prof_Node* p = n->parent;
    Prof_ReportRow* rows = Prof_rows_of(n->zone);
    Prof_ReportRow* parent_rows = Prof_rows_of(p->zone);
    const bool busy = Prof_get_displayed(&h->count) > 0.25;

    if (parent_rows != NULL && busy) {
        for (int i = 0; i < 3; ++i) parent_rows[i].prefix = '+';
    }

    if (n->zone == Prof_focus_zone) {
        if (rows != NULL) {
            Prof_add_values(&rows[2], h);
            if (busy) Prof_raise_recursion(&rows[2], h);
        }
        if (parent_rows != NULL) {
            Prof_add_values(&parent_rows[1], h);
            if (p->history != NULL && Prof_get_displayed(&p->history->count) > 0.25) {
                Prof_raise_recursion(&parent_rows[1], p->history);
            }
        }
    }

    // Every node below a node of the focus zone, at any depth.
    if (rows != NULL && Prof_has_ancestor_zone(n, Prof_focus_zone)) {
        Prof_add_values(&rows[0], h);
        if (busy) Prof_raise_recursion(&rows[0], h);
    }
}

// Twice the relative standard deviation, saturating at 1.
double Prof_heat(double mean_sq, double mean) {
    if (fabs(mean) < 0.000001) return 0;
    const double variance = mean_sq - mean * mean;
    const double heat = 2 * sqrt(variance > 0 ? variance : 0) / fabs(mean);
    return heat < 0 ? 0 : heat > 1 ? 1 : heat;
}

// Larger first; equal values tie.
static int Prof_descending(double a, double b) {
    return a > b ? -1 : a < b ? 1 : 0;
}

static const Prof_ReportRow* Prof_row(const void* p) {
    return static_cast<const Prof_ReportRow*>(p);
}

int Prof_compare_self(const void* a, const void* b) {
    return Prof_descending(Prof_row(a)->self, Prof_row(b)->self);
}

int Prof_compare_count(const void* a, const void* b) {
    return Prof_descending(Prof_row(a)->count, Prof_row(b)->count);
}

// Names ascending, without regard to case.
int Prof_compare_name(const void* a, const void* b) {
    const int order = _stricmp(Prof_row(a)->name, Prof_row(b)->name);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Callers first, then the rest, then the descendants.
static int Prof_graph_rank(int kind) {
    return kind == 5 ? 0 : kind == 3 ? 2 : 1;
}

// Callers by ascending hierarchical time, so that the largest stands next to
// the focus row; everything else by descending hierarchical time.
int Prof_compare_graph(const void* a, const void* b) {
    const Prof_ReportRow* x = Prof_row(a);
    const Prof_ReportRow* y = Prof_row(b);
    const int rank_x = Prof_graph_rank(x->kind);
    const int rank_y = Prof_graph_rank(y->kind);
    if (rank_x != rank_y) return rank_x < rank_y ? -1 : 1;
    if (x->kind == 5) return -Prof_descending(x->hier, y->hier);
    return Prof_descending(x->hier, y->hier);
}

// Whether a proper ancestor of c is a node of the zone. Every chain ends at
// the root sentinel, whose parent is NULL.
int Prof_has_ancestor_zone(const Prof_Node* c, const Prof_Zone* zone) {
    for (;;) {
        PROF_ASSERT(c);
        if (c == NULL) return 0;
        c = c->parent;
        if (c == NULL) return 0;
        if (c->zone == zone) return 1;
    }
}

// ---- the report

static const char* const PROF_MODE_LABELS[5] = {"sort self", "sort hier", "sort call", "sort name", "sort graf"};

static char* Prof_copy_text(const char* text) {
    const size_t size = strlen(text) + 1;
    char* copy = new (std::nothrow) char[size];
    if (copy != NULL) memcpy(copy, text, size);
    return copy;
}

static bool Prof_write_frame_line(Prof_ReportTable* report) {
    const int size = 512;
    char* line = new (std::nothrow) char[size];
    if (line == NULL) return false;
    report->header[0] = line;

    double ft = Prof_get_displayed(&Prof_frame_time);
    if (ft == 0) ft = 0.01f;
    const char* label = Prof_report_mode >= 0 && Prof_report_mode < 5 ? PROF_MODE_LABELS[Prof_report_mode] : "*error*";
    int length = snprintf(line, size, "%3.3lf ms/frame (fps: %3.2lf)  %s", ft * 1000, 1 / ft, label);
    if (length < 0 || length >= size) length = static_cast<int>(strlen(line));
    if (Prof_frames_ago == 0) {
        snprintf(line + length, size - length, " - current frame");
    } else {
        snprintf(line + length, size - length, " - %d frame%s ago", Prof_frames_ago, Prof_frames_ago == 1 ? "" : "s");
    }
    return true;
}

static bool Prof_write_titles(Prof_ReportTable* report) {
    const bool hier_first = Prof_report_mode == 1;
    const char* const titles[4] = {"zone", hier_first ? "hier" : "self", hier_first ? "self" : "hier", "count"};
    for (int i = 0; i < 4; ++i) {
        report->title[i] = Prof_copy_text(titles[i]);
        if (report->title[i] == NULL) return false;
    }
    return true;
}

static void Prof_build_graph_view(Prof_ReportTable* report) {
    Prof_ReportRow* focus = Prof_rows_of(Prof_focus_zone);
    Prof_traverse(Prof_gather_graph_view);
    if (focus != NULL) focus[2].prefix = '-';

    int kept = 0;
    for (int i = 0; i < report->row_count; ++i) {
        const Prof_ReportRow& row = report->rows[i];
        if (row.self != 0 || row.hier != 0 || row.count != 0) report->rows[kept++] = row;
    }
    report->row_count = kept;

    qsort(report->rows, report->row_count, sizeof(Prof_ReportRow), Prof_compare_graph);
    // Callers and descendants now differ only by their side of the focus row.
    for (int i = 0; i < report->row_count; ++i) {
        if (report->rows[i].kind == 5) report->rows[i].kind = 3;
    }
}

static void Prof_build_zone_view(Prof_ReportTable* report) {
    Prof_traverse(Prof_gather_zone_view);
    for (int i = 0; i < report->row_count; ++i) {
        Prof_ReportRow& row = report->rows[i];
        if (Prof_report_mode == 1) {
            const double self = row.self;
            row.self = row.hier;
            row.hier = self;
        }
        row.heat = Prof_heat(row.heat, row.self);
    }
    int (*compare)(const void*, const void*) = Prof_compare_self;
    if (Prof_report_mode == 2) compare = Prof_compare_count;
    if (Prof_report_mode == 3) compare = Prof_compare_name;
    qsort(report->rows, report->row_count, sizeof(Prof_ReportRow), compare);
}

Prof_ReportTable* Prof_build_report() {
    const bool graph = Prof_report_mode == 4;
    const int rows_per_zone = graph ? 3 : 1;
    const int zones = Prof_num_zones < MAX_PROFILING_ZONES ? Prof_num_zones : MAX_PROFILING_ZONES;
    Prof_ReportTable* report = Prof_alloc_report(zones * rows_per_zone);
    if (report == NULL) return NULL;

    for (int i = 0; i < zones; ++i) {
        Prof_Zone* zone = Prof_zones[i];
        Prof_ReportRow* rows = &report->rows[i * rows_per_zone];
        zone->data = rows;
        for (int k = 0; k < rows_per_zone; ++k) {
            rows[k].kind = graph ? (k == 0 ? 3 : k == 1 ? 5 : 0) : 0;
            rows[k].name = zone->name;
            rows[k].value_flags = 7;
            rows[k].prefix = 0;
            rows[k].zone = zone;
        }
    }

    if (!Prof_write_frame_line(report)) {
        Prof_release_report(report);
        return NULL;
    }
    if (Prof_speedstep_warning) {
        report->header[1] =
            Prof_copy_text("WARNING: SpeedStep-like timer inconsistencies detected.  Results are unreliable!");
        if (report->header[1] == NULL) {
            Prof_release_report(report);
            return NULL;
        }
    }

    if (graph) {
        Prof_build_graph_view(report);
    } else {
        Prof_build_zone_view(report);
    }

    if (Prof_jump_to_focus) {
        for (int i = 0; i < report->row_count; ++i) {
            if (report->rows[i].zone == Prof_focus_zone) {
                Prof_cursor = i;
                break;
            }
        }
        Prof_jump_to_focus = 0;
    }

    if (!Prof_write_titles(report)) {
        Prof_release_report(report);
        return NULL;
    }

    if (Prof_cursor < 0) Prof_cursor = 0;
    if (Prof_cursor >= report->row_count) Prof_cursor = report->row_count - 1;
    report->cursor_row = Prof_cursor;
    return report;
}

void Prof_release_report(Prof_ReportTable* report) {
    if (report == NULL) return;
    for (int i = 0; i < 2; ++i) delete[] report->header[i];
    for (int i = 0; i < 5; ++i) delete[] report->title[i];
    delete[] report->rows;
    delete report;
}

// ---- the graph

uint32_t Prof_zone_colour(const Prof_Zone* zone) {
    uint32_t h = 0x55555555;
    for (const char* p = zone->name; *p; ++p) {
        h = ((h << 5) | (h >> 27)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

// x runs from the oldest of the last num_frames frames at 0 to the newest;
// when those wrap round the history, a zone gets two calls.
void Prof_plot_history(int num_frames, Prof_GraphCallback callback, void* data) {
    if (callback == NULL) return;
    num_frames = Prof_clamp(num_frames, 0, PROF_HISTORY_FRAMES);
    const int zones = Prof_num_zones < MAX_PROFILING_ZONES ? Prof_num_zones : MAX_PROFILING_ZONES;
    const int k = Prof_history_index;
    for (int i = 0; i < zones; ++i) {
        const uint32_t colour = Prof_zone_colour(Prof_zones[i]);
        const float* row = Prof_zone_history[i];
        if (k >= num_frames) {
            callback(colour, 0, num_frames, &row[k - num_frames], data);
        } else {
            callback(colour, num_frames - k, num_frames, &row[0], data);
            callback(colour, 0, num_frames - k, &row[PROF_HISTORY_FRAMES - (num_frames - k)], data);
        }
    }
    if (Prof_frames_ago != 0) {
        static const float mark[2] = {2.0f, 0.0f};
        const int x = PROF_HISTORY_FRAMES - 1 - Prof_frames_ago;
        callback(0, x, x, mark, data);
    }
}
