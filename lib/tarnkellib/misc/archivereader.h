// The LZMA SDK's 7z reader as the library and the update read archives with
// it: the file and its buffered look stream, extraction through a block
// cache, and the anti-items the reader does not keep.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "7z.h"
#include "7zFile.h"

namespace tarnkellib {

// Opens `path` into `file` and sets `look` up to read it through `buffer` of
// `bufferSize` bytes, with look-ahead off. False when the file does not open;
// nothing else is touched then.
bool OpenLookStream(const char* path, CFileInStream* file, CLookToRead2* look, Byte* buffer, size_t bufferSize);

// The most bytes that `packed` bytes of a block's packed streams can decode
// to, through any chain of the coders the reader knows. Copy gives a byte for
// a byte, and the filters (BCJ, BCJ2, Delta and the other branch converters)
// give as many bytes as they are given. LZMA's best case, a 273-byte repeat,
// costs 14 decisions of at least -log2(2017/2048) = 0.022 bits each: under
// 7,100 bytes per packed byte, about what a run of zeros reaches. LZMA2's
// chunks hold LZMA data or stored bytes behind headers of their own, and
// PPMd's likeliest symbol costs at least -log2(16352/16384) bits, under 2,900
// bytes per packed byte. A size above twice LZMA's best was forged.
UInt64 MostDecodedFrom(UInt64 packed);

// The largest block this process can hold: no object may be larger than a
// pointer difference can span.
const UInt64 kMostAddressable = PTRDIFF_MAX;

// Memory for the reader during one call: what `base` gives, but never a
// single block above `limit`. A larger ask gets NULL, which the reader takes
// for SZ_ERROR_MEM, and is remembered. Blocks given and not freed again go
// back to `base` with this object unless Keep() handed them on, so that an
// exception out of the reader (base's allocation throwing) leaks nothing.
class BoundedMemory {
public:
    BoundedMemory(ISzAllocPtr base, UInt64 limit);
    ~BoundedMemory();
    BoundedMemory(const BoundedMemory&) = delete;
    BoundedMemory& operator=(const BoundedMemory&) = delete;

    ISzAllocPtr Get() const { return &link_.vt; }
    // The largest size refused; 0 when none was.
    UInt64 Refused() const { return refused_; }
    // What was given and is still held now belongs to whoever holds it.
    void Keep() { live_.clear(); }

private:
    struct Link {
        ISzAlloc vt;  // first: the reader's pointer to it is a pointer to the link
        BoundedMemory* self;
    };
    static void* Allocate(ISzAllocPtr p, size_t size);
    static void Release(ISzAllocPtr p, void* address);

    Link link_;
    ISzAllocPtr base_;
    UInt64 limit_;
    UInt64 refused_;
    std::vector<void*> live_;
};

// SzArEx_Open of the archive behind `stream`, with every size that the
// archive declares held to what it can hold before memory from `alloc` is
// asked for it: a packed header's sizes to what its packed bytes decode to,
// and every table the reader sizes by a count to 64 bytes (8 items of 8
// bytes) for each byte of the header that must describe them, with 8 MiB
// for the decoders' own tables (LZMA's probabilities take at most 6.3 MB).
// What exceeds them gives SZ_ERROR_ARCHIVE, before memory is asked for it,
// with the size in `*forgedSize`; otherwise `*forgedSize` is 0. When `alloc`
// throws, the exception leaves with `db` empty and nothing held.
SRes OpenArchive(CSzArEx* db, ILookInStreamPtr stream, ISzAllocPtr alloc, UInt64* forgedSize);

// SzArEx_Extract of item `index` through the block cache (`blockIndex`,
// `outBuffer`, `outBufferSize`, as SzArEx_Extract keeps them, and
// `*blockDamaged`): the item's bytes lie at `*offset` in `*outBuffer`,
// `*size` of them. An item without data (an empty file, a directory) gives
// size 0 and leaves the cache as it is.
// - The cache names a block only once its decode has ended: an exception out
//   of the decode leaves no block cached, and nothing allocated.
// - A decode that fails keeps the block all the same, marked damaged, with
//   zeros wherever the decoder wrote nothing. Of a damaged block an item is
//   given only when its stored CRC verifies it; every other fails, and the
//   block is not decoded again for it. A decode that only lacked memory
//   (`alloc` gave NULL) keeps nothing.
// - A block whose coders declare more than their packed bytes can decode to,
//   or than this process can address, fails (SZ_ERROR_ARCHIVE) before any
//   memory is asked for it.
SRes ExtractThroughCache(const CSzArEx* db, ILookInStreamPtr stream, UInt32 index, UInt32* blockIndex,
                         Byte** outBuffer, size_t* outBufferSize, size_t* offset, size_t* size, ISzAllocPtr alloc,
                         bool* blockDamaged);

// Which items of the opened archive are anti-items (items that delete a
// file or directory when an update is applied), one flag per item. The
// reader drops that flag, so it is read here from the archive's header,
// through `stream`, with memory from `alloc`. An archive whose header this
// cannot follow (one the reader opened all the same) is taken to have none.
std::vector<bool> FindAntiItems(const CSzArEx* db, ILookInStreamPtr stream, ISzAllocPtr alloc);

}  // namespace tarnkellib
