/*
 * Builds deterministic test inputs from mt19937 seeds, and LZMA-alone blobs made with the SDK's
 * LzmaEncode. The encoder fills in the 5 property bytes at the front, and Put64 then overwrites
 * the 8-byte little-endian size at offset 5 with whatever stored size the caller asks for.
 */
#include "blobs.h"

#include <string.h>

#include <new>
#include <random>

#include "LzmaEnc.h"

namespace compresstest {

namespace {

// The SDK gets its memory from operator new, which throws on failure instead of returning null.
void* TestAlloc(ISzAllocPtr, size_t size) { return ::operator new(size); }
void TestFree(ISzAllocPtr, void* address) { ::operator delete(address); }
const ISzAlloc kAlloc = {TestAlloc, TestFree};

}  // namespace

Bytes TextData(size_t size, unsigned seed) {
    static const char* const words[] = {"player", "spawned", "at", "level", "loading", "texture", "sound",
                                        "frame", "took", "ms", "network", "packet", "lost", "the", "of"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        // Each line looks like "[n] w1 w2 ..." with 3 to 10 words; the text is then cut to exactly
        // `size`, possibly in the middle of a line.
        text += "[" + std::to_string(random() % 100000) + "]";
        const unsigned count = 3 + random() % 8;
        for (unsigned i = 0; i < count; ++i) {
            text += ' ';
            text += words[random() % 15];
        }
        text += '\n';
    }
    return Bytes(text.begin(), text.begin() + size);
}

Bytes RandomData(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    // Each byte is the top eight bits of one 32-bit draw.
    for (unsigned char& b : data) b = (unsigned char)(random() >> 24);
    return data;
}

Bytes SdkLzmaBlob(const Bytes& data, int lc, int lp, int pb, uint32_t dictionary, uint64_t storedSize, bool endMark) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.lc = lc;
    props.lp = lp;
    props.pb = pb;
    props.dictSize = dictionary;
    // There is room for the 13-byte header, the data, half as much again and 64 more bytes, since
    // random data grows under LZMA. If that is still too small, LzmaEncode fails and an empty blob
    // is returned.
    Bytes blob(13 + data.size() + data.size() / 2 + 64);
    SizeT propsSize = LZMA_PROPS_SIZE;
    SizeT streamSize = blob.size() - 13;
    const SRes r = LzmaEncode(blob.data() + 13, &streamSize, data.data(), data.size(), &props, blob.data(), &propsSize,
                              endMark ? 1 : 0, NULL, &kAlloc, &kAlloc);
    if (r != SZ_OK) return Bytes();
    Put64(blob, 5, storedSize);
    blob.resize(13 + streamSize);
    return blob;
}

void Put32(Bytes& blob, size_t at, uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) blob[at + i] = (unsigned char)(value >> (8 * i));
}

void Put64(Bytes& blob, size_t at, uint64_t value) {
    for (unsigned i = 0; i < 8; ++i) blob[at + i] = (unsigned char)(value >> (8 * i));
}

}  // namespace compresstest
