// Records that a game keeps in its own memory for its dumps, and the payloads
// of the two user streams that every dump carries. Both sides of the helper
// pipe are 32-bit and read these as raw bytes, so the layouts are fixed here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// One of the game's name and value pairs. Copied out of the game as it is;
// its NULs are not trusted.
struct KeyValueEntry {
    enum : size_t { TextUnits = 64 };

    wchar_t Name[TextUnits];
    wchar_t Value[TextUnits];

    KeyValueEntry() {
        Name[0] = 0;
        Value[0] = 0;
    }
    void SetName(const wchar_t* name) { CopyText(Name, name); }
    void SetValue(const wchar_t* value) { CopyText(Value, value); }

private:
    static void CopyText(wchar_t (&field)[TextUnits], const wchar_t* text) {
        size_t n = 0;
        if (text)
            for (; n + 1 < TextUnits && text[n]; ++n) field[n] = text[n];
        field[n] = 0;
    }
};

static_assert(sizeof(KeyValueEntry) == 256, "KeyValueEntry is 256 bytes in the game");
static_assert(offsetof(KeyValueEntry, Value) == 128, "layout");

// The game's record of its last assertion, copied into every dump unchanged.
struct AssertionRecord {
    enum : size_t { TextUnits = 128 };

    wchar_t Expression[TextUnits];
    wchar_t Function[TextUnits];
    wchar_t File[TextUnits];
    uint32_t Line;
    uint32_t Type;
};

static_assert(sizeof(AssertionRecord) == 776, "AssertionRecord is 776 bytes in the game");
static_assert(offsetof(AssertionRecord, Function) == 256, "layout");
static_assert(offsetof(AssertionRecord, File) == 512, "layout");
static_assert(offsetof(AssertionRecord, Line) == 768, "layout");
static_assert(offsetof(AssertionRecord, Type) == 772, "layout");

// User-stream types of our dumps.
const uint32_t RequestInfoStreamType = 0x47670001;
const uint32_t AssertionStreamType = 0x47670002;

// Payload of the request-information stream. Validity 3: both ids are valid;
// 0: neither is (every dump of another process's pointers).
struct RequestInfoStream {
    enum : uint32_t { BothIdsValid = 3 };

    uint32_t Validity;
    uint32_t DumpThreadId;
    uint32_t RequestingThreadId;
};

static_assert(sizeof(RequestInfoStream) == 12, "RequestInfoStream is 12 bytes in a dump");
