// The one record of the helper pipe. A game and the crash server exchange it
// as raw bytes between two 32-bit processes, so its layout is fixed here to
// the byte: little-endian words, no padding, no version field.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct HelperPipeMessage {
    enum : uint32_t {
        RegisterRequest = 1,
        RegisterReply = 2,
        SetClientStrings = 4,
    };
    enum : size_t { TextSize = 512 };

    uint32_t Tag;
    uint32_t Id;                        // the game's pid in requests, the server's in a reply
    uint32_t DumpType;                  // MINIDUMP_TYPE bits
    uint32_t ThreadIdAddress;           // addresses in the game's memory
    uint32_t ExceptionPointersAddress;
    uint32_t AssertionInfoAddress;
    uint32_t EntriesAddress;
    uint32_t EntryCount;
    uint32_t DumpRequestHandle;         // handle values valid in the game
    uint32_t DumpGeneratedHandle;
    uint32_t ServerAliveHandle;
    char Text1[TextSize];               // crash-upload URL, NUL-terminated
    char Text2[TextSize];               // the game's log-file path, NUL-terminated

    HelperPipeMessage()
        : Tag(0), Id(0), DumpType(0), ThreadIdAddress(0), ExceptionPointersAddress(0),
          AssertionInfoAddress(0), EntriesAddress(0), EntryCount(0), DumpRequestHandle(0),
          DumpGeneratedHandle(0), ServerAliveHandle(0) {
        // Bytes after a text's NUL carry no meaning; zeros keep a reply free
        // of stale memory.
        for (size_t i = 0; i < TextSize; ++i) Text1[i] = Text2[i] = 0;
    }
};

static_assert(sizeof(HelperPipeMessage) == 1068, "HelperPipeMessage is 1068 bytes on the wire");
static_assert(offsetof(HelperPipeMessage, Tag) == 0, "layout");
static_assert(offsetof(HelperPipeMessage, Id) == 4, "layout");
static_assert(offsetof(HelperPipeMessage, DumpType) == 8, "layout");
static_assert(offsetof(HelperPipeMessage, ThreadIdAddress) == 12, "layout");
static_assert(offsetof(HelperPipeMessage, ExceptionPointersAddress) == 16, "layout");
static_assert(offsetof(HelperPipeMessage, AssertionInfoAddress) == 20, "layout");
static_assert(offsetof(HelperPipeMessage, EntriesAddress) == 24, "layout");
static_assert(offsetof(HelperPipeMessage, EntryCount) == 28, "layout");
static_assert(offsetof(HelperPipeMessage, DumpRequestHandle) == 32, "layout");
static_assert(offsetof(HelperPipeMessage, DumpGeneratedHandle) == 36, "layout");
static_assert(offsetof(HelperPipeMessage, ServerAliveHandle) == 40, "layout");
static_assert(offsetof(HelperPipeMessage, Text1) == 44, "layout");
static_assert(offsetof(HelperPipeMessage, Text2) == 556, "layout");

// The answer to SetClientStrings is not a message: four bytes, the value 1.
const uint32_t SetClientStringsAnswer = 1;
