// The LZMA SDK's 7z reader as the library and the update read archives with
// it: the file and its buffered look stream, extraction through a block
// cache, and the anti-items the reader does not keep.
#pragma once

#include <stddef.h>

#include <vector>

#include "7z.h"
#include "7zFile.h"

namespace tarnkellib {

// Opens `path` into `file` and sets `look` up to read it through `buffer` of
// `bufferSize` bytes, with look-ahead off. False when the file does not open;
// nothing else is touched then.
bool OpenLookStream(const char* path, CFileInStream* file, CLookToRead2* look, Byte* buffer, size_t bufferSize);

// SzArEx_Extract of item `index` through the block cache (`blockIndex`,
// `outBuffer`, `outBufferSize`): the item's bytes lie at `*offset` in
// `*outBuffer`, `*size` of them. An item without data (an empty file, a
// directory) gives size 0 and leaves the cache as it is. After any failure
// the cache is dropped: the SDK records the block as cached before decoding
// it, and would serve the block's next item from what a failed decode left.
SRes ExtractThroughCache(const CSzArEx* db, ILookInStreamPtr stream, UInt32 index, UInt32* blockIndex,
                         Byte** outBuffer, size_t* outBufferSize, size_t* offset, size_t* size, ISzAllocPtr alloc);

// Which items of the opened archive are anti-items (items that delete a
// file or directory when an update is applied), one flag per item. The
// reader drops that flag, so it is read here from the archive's header,
// through `stream`, with memory from `alloc`. An archive whose header this
// cannot follow (one the reader opened all the same) is taken to have none.
std::vector<bool> FindAntiItems(const CSzArEx* db, ILookInStreamPtr stream, ISzAllocPtr alloc);

}  // namespace tarnkellib
