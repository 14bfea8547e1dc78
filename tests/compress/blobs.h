// Inputs and blobs for the compression tests: deterministic data and
// LZMA-alone blobs made with the SDK's own encoder in forms Compress never
// writes.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace compresstest {

typedef std::vector<unsigned char> Bytes;

// Lines of words: compresses well, as logs and text files do.
Bytes TextData(size_t size, unsigned seed);
// Bytes no coder can shrink.
Bytes RandomData(size_t size, unsigned seed);

// An LZMA-alone blob of `data` made with the SDK's one-call encoder:
// properties lc, lp, pb and the dictionary size, the given stored size
// (all ones: unknown) and an end marker when asked.
Bytes SdkLzmaBlob(const Bytes& data, int lc, int lp, int pb, uint32_t dictionary, uint64_t storedSize, bool endMark);

// Little-endian fields of a blob.
void Put32(Bytes& blob, size_t at, uint32_t value);
void Put64(Bytes& blob, size_t at, uint64_t value);

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Head(const Bytes& a, size_t n) { return Bytes(a.begin(), a.begin() + n); }
inline std::string Hex(const Bytes& bytes, size_t count) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace compresstest
