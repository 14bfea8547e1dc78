// The profiler's gatherer: the call tree with one node per path of zones,
// the hash that finds a node by its (parent, zone) pair, the zone registry,
// and the lazy start under the root zone "_global".
#include "tarnkellib/misc/prof_internal.h"

#include <new>

Prof_Node Prof_dummy2;
Prof_Node Prof_empty_node;
Prof_Node* Prof_stack = &Prof_dummy2;

Prof_Zone* Prof_zones[MAX_PROFILING_ZONES];
int Prof_num_zones = 0;
int Prof_initialized = 0;
int Prof_recording_stopped = 0;

// Until the gatherer starts, the table is this one empty slot; its size of 1
// is how the first zone knows to start it.
static Prof_Node* Prof_unstarted_slot[1] = {&Prof_empty_node};
Prof_Node** Prof_hash = Prof_unstarted_slot;
int Prof_hash_size = 1;
int Prof_hash_mask = 0;
int Prof_hash_count = 0;

Prof_Zone Prof_global_zone = {"_global"};
static Prof_Node* Prof_global_cache = &Prof_empty_node;

// The calling thread becomes the profiler's thread. No zone scope may be open
// on it: one closed after this call would leave a zone it never entered.
void Prof_init() {
    if (Prof_initialized) return;
    Prof_init_platform();
    Prof_initialized = 1;
}

// No thread has the id 0, so neither entering nor leaving a zone acts again.
void Prof_stop_recording() {
    Prof_recording_stopped = 1;
    Prof_thread_id = 0;
}

// In slot order; the root sentinel is in no slot and is not visited.
void Prof_traverse(void (*func)(Prof_Node* node)) {
    for (int i = 0; i < Prof_hash_size; ++i) {
        if (Prof_hash[i] != &Prof_empty_node) func(Prof_hash[i]);
    }
}

// The addresses' low 32 bits, added and shifted as signed 32-bit numbers.
uint32_t Prof_node_hash(const Prof_Node* parent, const Prof_Zone* zone) {
    const int32_t s =
        static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parent)) +
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(zone)));
    return static_cast<uint32_t>(s >> 8) + static_cast<uint32_t>(s);
}

// Odd, so that over a power-of-two table the probe reaches every slot.
static uint32_t Prof_probe_step(uint32_t h) {
    return ((h << 4) + static_cast<uint32_t>(static_cast<int32_t>(h) >> 4)) | 1;
}

static Prof_Node** Prof_new_table(int size) {
    Prof_Node** table = new (std::nothrow) Prof_Node*[size];
    if (table == NULL) return NULL;
    for (int i = 0; i < size; ++i) table[i] = &Prof_empty_node;
    return table;
}

// The start and every growth begin with an empty table, filled afterwards.
static void Prof_use_table(Prof_Node** table, int size) {
    Prof_hash = table;
    Prof_hash_size = size;
    Prof_hash_mask = size - 1;
    Prof_hash_count = 0;
}

// A table past the largest expected is reported and made all the same. False,
// with the old table kept, when there is no memory for it.
static bool Prof_hash_init(int size) {
    PROF_ASSERT(size <= MAX_HASH_SIZE);
    Prof_Node** table = Prof_new_table(size);
    if (table == NULL) return false;
    Prof_use_table(table, size);
    return true;
}

// Only for nodes known to be absent.
static void Prof_hash_insert(Prof_Node* node) {
    const uint32_t h = Prof_node_hash(node->parent, node->zone);
    const uint32_t step = Prof_probe_step(h);
    uint32_t slot = h & Prof_hash_mask;
    while (Prof_hash[slot] != &Prof_empty_node) slot = (slot + step) & Prof_hash_mask;
    Prof_hash[slot] = node;
    ++Prof_hash_count;
}

int Prof_count_recursion(const Prof_Node* start, const Prof_Zone* zone) {
    int depth = 0;
    for (const Prof_Node* p = start; p != NULL; p = p->parent) {
        if (p->zone == zone) ++depth;
    }
    return depth;
}

static Prof_Node* Prof_create_node(Prof_Node* parent, Prof_Zone* zone) {
    Prof_Node* node = new (std::nothrow) Prof_Node();
    if (node == NULL) return NULL;
    node->parent = parent;
    node->zone = zone;
    node->recursion_depth = Prof_count_recursion(parent, zone);
    return node;
}

// Zones past the registry are counted, so that the update can report them,
// but get no row.
static void Prof_register_zone(Prof_Zone* zone) {
    if (Prof_num_zones < MAX_PROFILING_ZONES) Prof_zones[Prof_num_zones] = zone;
    ++Prof_num_zones;
    zone->initialized = 1;
}

// Without memory the profiler stops for good rather than lose track of the
// stack: from now on neither entering nor leaving a zone does anything.
Prof_Node* Prof_out_of_memory() {
    Prof_stop_recording();
    PROF_ASSERT(!"the profiler is out of memory and stops recording");
    return NULL;
}

void Prof_init_gather() {
    Prof_Node** table = Prof_new_table(256);
    if (table == NULL) {
        Prof_out_of_memory();
        return;
    }
    Prof_use_table(table, 256);
    Prof_init_update();
    Prof_enter_zone(&Prof_global_zone, &Prof_global_cache);
}

Prof_Node* Prof_find_child(Prof_Zone* zone) {
    if (Prof_recording_stopped) return NULL;
    for (;;) {
        Prof_Node* parent = Prof_stack;
        const uint32_t h = Prof_node_hash(parent, zone);
        const uint32_t step = Prof_probe_step(h);
        uint32_t slot = h & Prof_hash_mask;
        for (Prof_Node* n; (n = Prof_hash[slot]) != &Prof_empty_node; slot = (slot + step) & Prof_hash_mask) {
            if (n->parent == parent && n->zone == zone) return n;
        }

        if (!zone->initialized) {
            if (Prof_hash_size == 1) {
                // The start enters "_global", which changes the parent.
                Prof_init_gather();
                if (Prof_recording_stopped) return NULL;
                continue;
            }
            Prof_register_zone(zone);
        }

        // Growth is decided on the count before this insertion: 256 slots
        // take 129 nodes and the 130th doubles them.
        if (2 * Prof_hash_count > Prof_hash_size) {
            Prof_Node** old = Prof_hash;
            const int old_size = Prof_hash_size;
            if (!Prof_hash_init(2 * old_size)) return Prof_out_of_memory();
            for (int i = 0; i < old_size; ++i) {
                if (old[i] != &Prof_empty_node) Prof_hash_insert(old[i]);
            }
            delete[] old;
            Prof_Node* node = Prof_create_node(parent, zone);
            if (node == NULL) return Prof_out_of_memory();
            Prof_hash_insert(node);
            return node;
        }

        Prof_Node* node = Prof_create_node(parent, zone);
        if (node == NULL) return Prof_out_of_memory();
        ++Prof_hash_count;
        Prof_hash[slot] = node;
        return node;
    }
}
