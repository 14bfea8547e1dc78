// Self-describing compressed blobs in memory: LZMA-alone (a 13-byte header:
// property byte, 32-bit dictionary size, 64-bit uncompressed size, then the
// raw LZMA stream) or one gzip member. Both functions keep nothing between
// calls; calls on different vectors may run on any threads at once.
#pragma once

#include <stdint.h>

#include <vector>

namespace tarnkellib {

// Method 0: LZMA-alone with the SDK encoder's default properties (lc 3,
// lp 0, pb 2, a 16 MiB dictionary) and no end marker. Method 1: gzip.
//
// On success dst holds exactly the blob, whatever it held before. The blob
// is written into a buffer sized once in advance (2 * len for LZMA-alone,
// about 1.01 * len + 12 for gzip) and never enlarged, so input that does not
// shrink enough fails; inputs below 7 bytes always fail with LZMA-alone. After
// such a failure dst keeps that working size and its content has no meaning.
// An input whose working buffer would exceed what a vector can hold fails
// before anything is allocated or read, with dst untouched, as does any other
// method. Failures are written to LogPrintf. Memory exhaustion throws.
bool Compress(std::vector<unsigned char>& dst, const void* src, uint32_t len, int method);

// Decodes a blob of either kind, told apart by its first two bytes: 1F 8B is
// gzip, anything else (shorter input included) LZMA-alone.
//
// gzip: the first member's output is appended to dst; bytes after that
// member are ignored. LZMA-alone: dst is replaced by the output. A stream
// with or without an end marker is accepted; a stored size of all ones means
// the size is not known and the stream ends with its end marker.
//
// Never reads past srclen bytes. A blob that cannot be decoded whole is
// reported through the assert handler and gives false, with dst as it was
// before the call (gzip) or empty (LZMA-alone); so is a stored size that no
// LZMA stream of this length can produce, or that memory cannot hold, and a
// gzip member whose output memory cannot hold.
bool Decompress(std::vector<unsigned char>& dst, const void* src, uint32_t srclen);

}  // namespace tarnkellib
