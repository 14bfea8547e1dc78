#include "tarnkellib/misc/archivereader.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "7zCrc.h"
#include "CpuArch.h"

namespace tarnkellib {

bool OpenLookStream(const char* path, CFileInStream* file, CLookToRead2* look, Byte* buffer, size_t bufferSize) {
    if (InFile_Open(&file->file, path) != 0) return false;
    FileInStream_CreateVTable(file);
    file->wres = 0;
    LookToRead2_CreateVTable(look, False);
    look->buf = buffer;
    look->bufSize = bufferSize;
    look->realStream = &file->vt;
    LookToRead2_INIT(look);
    return true;
}

UInt64 MostDecodedFrom(UInt64 packed) {
    const unsigned kShift = 14;  // 16,384 bytes for each packed byte
    return packed >= (UINT64_MAX >> kShift) ? UINT64_MAX : (packed + 1) << kShift;
}

BoundedMemory::BoundedMemory(ISzAllocPtr base, UInt64 limit) : base_(base), limit_(limit), refused_(0) {
    link_.vt.Alloc = Allocate;
    link_.vt.Free = Release;
    link_.self = this;
}

BoundedMemory::~BoundedMemory() {
    for (void* block : live_) ISzAlloc_Free(base_, block);
}

void* BoundedMemory::Allocate(ISzAllocPtr p, size_t size) {
    BoundedMemory* self = reinterpret_cast<const Link*>(p)->self;
    if (size > self->limit_) {
        if (size > self->refused_) self->refused_ = size;
        return NULL;
    }
    // Room to note the block comes first: once it is given it must not be lost.
    if (self->live_.size() == self->live_.capacity()) self->live_.reserve(2 * self->live_.size() + 8);
    void* block = ISzAlloc_Alloc(self->base_, size);
    if (block != NULL) self->live_.push_back(block);
    return block;
}

void BoundedMemory::Release(ISzAllocPtr p, void* address) {
    BoundedMemory* self = reinterpret_cast<const Link*>(p)->self;
    if (address == NULL) return;
    for (size_t i = self->live_.size(); i-- > 0;) {
        if (self->live_[i] == address) {
            self->live_[i] = self->live_.back();
            self->live_.pop_back();
            break;
        }
    }
    ISzAlloc_Free(self->base_, address);
}

namespace {

const UInt32 kNoBlock = static_cast<UInt32>(-1);

// Whether `count` coders, fed `packed` bytes, declare sizes they can decode
// to and this process can hold.
bool SizesFit(const UInt64* coderSizes, size_t count, UInt64 packed) {
    const UInt64 most = std::min(MostDecodedFrom(packed), kMostAddressable);
    for (size_t i = 0; i < count; ++i)
        if (coderSizes[i] > most) return false;
    return true;
}

// Decodes block `folder` into a buffer of its own, through `alloc`. SZ_OK
// when the block is to be cached, in `*out` of `*outSize` bytes, damaged or
// not; otherwise nothing is kept.
SRes DecodeBlock(const CSzArEx* db, ILookInStreamPtr stream, UInt32 folder, ISzAllocPtr alloc, Byte** out,
                 size_t* outSize, bool* damaged) {
    const CSzAr* ar = &db->db;
    const UInt32 firstCoder = ar->FoToCoderUnpackSizes[folder];
    const UInt64 packed =
        ar->PackPositions[ar->FoStartPackStreamIndex[folder + 1]] - ar->PackPositions[ar->FoStartPackStreamIndex[folder]];
    // Every coder's output is sized before it is decoded, the filters' inputs
    // of BCJ2 as well as the block itself.
    if (!SizesFit(ar->CoderUnpackSizes + firstCoder, ar->FoToCoderUnpackSizes[folder + 1] - firstCoder, packed))
        return SZ_ERROR_ARCHIVE;
    const size_t size = static_cast<size_t>(SzAr_GetFolderUnpackSize(ar, folder));
    Byte* block = NULL;
    if (size != 0) {
        block = static_cast<Byte*>(ISzAlloc_Alloc(alloc, size));
        if (block == NULL) return SZ_ERROR_MEM;
        // A decoder that stops early leaves the rest of the block as it found
        // it: zeros then, for the CRCs of the items there to judge, rather
        // than whatever the memory held.
        memset(block, 0, size);
    }
    SRes res;
    UInt64 refused;
    try {
        // The decoders' own tables are declared too (PPMd's model size), but
        // bounded by nothing the packed bytes say: only by what this process
        // can hold.
        BoundedMemory memory(alloc, kMostAddressable);
        res = SzAr_DecodeFolder(ar, folder, stream, db->dataPos, block, size, memory.Get());
        refused = memory.Refused();
    } catch (...) {
        ISzAlloc_Free(alloc, block);
        throw;
    }
    // Memory that may be had later is no damage: the block is decoded anew
    // when asked again.
    if (res == SZ_ERROR_MEM && refused == 0) {
        ISzAlloc_Free(alloc, block);
        return SZ_ERROR_MEM;
    }
    *out = block;
    *outSize = size;
    *damaged = res != SZ_OK;
    return SZ_OK;
}

}  // namespace

SRes ExtractThroughCache(const CSzArEx* db, ILookInStreamPtr stream, UInt32 index, UInt32* blockIndex,
                         Byte** outBuffer, size_t* outBufferSize, size_t* offset, size_t* size, ISzAllocPtr alloc,
                         bool* blockDamaged) {
    *offset = 0;
    *size = 0;
    const UInt32 folder = db->FileToFolder[index];
    // The reader would free the cache for an item that lies in no block.
    if (folder == kNoBlock) return SZ_OK;

    if (*outBuffer == NULL || *blockIndex != folder) {
        // The block held goes first: two blocks are never held at once.
        ISzAlloc_Free(alloc, *outBuffer);
        *outBuffer = NULL;
        *outBufferSize = 0;
        *blockIndex = kNoBlock;
        *blockDamaged = false;
        const SRes res = DecodeBlock(db, stream, folder, alloc, outBuffer, outBufferSize, blockDamaged);
        if (res != SZ_OK) return res;
        *blockIndex = folder;
    }

    const UInt64 blockStart = db->UnpackPositions[db->FolderToFile[folder]];
    const UInt64 start = db->UnpackPositions[index];
    const UInt64 length = db->UnpackPositions[index + 1] - start;
    if (start - blockStart > *outBufferSize || length > *outBufferSize - (start - blockStart)) return SZ_ERROR_FAIL;
    *offset = static_cast<size_t>(start - blockStart);
    *size = static_cast<size_t>(length);
    const bool hasCrc = SzBitWithVals_Check(&db->CRCs, index);
    if (hasCrc && CrcCalc(*outBuffer + *offset, *size) != db->CRCs.Vals[index]) return SZ_ERROR_CRC;
    // Of a damaged block, only what its CRC has verified is given.
    if (*blockDamaged && !hasCrc) return SZ_ERROR_DATA;
    return SZ_OK;
}

namespace {

// The property ids of the archive's header.
enum : UInt64 {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kAnti = 0x10,
    kEncodedHeader = 0x17,
};

bool BitAt(const Byte* bits, UInt64 i) { return (bits[i >> 3] & (0x80 >> (i & 7))) != 0; }

UInt64 CountBits(const Byte* bits, UInt64 count) {
    UInt64 n = 0;
    for (UInt64 i = 0; i < count; ++i) n += BitAt(bits, i);
    return n;
}

// A walk over the header's bytes. A read past the end fails the walk for
// good: every later read gives zeros, and Ok() says so.
class HeaderBytes {
public:
    HeaderBytes(const Byte* data, size_t size) : at_(data), left_(size), ok_(true) {}

    bool Ok() const { return ok_; }
    size_t Left() const { return left_; }
    const Byte* At() const { return at_; }

    void Fail() {
        ok_ = false;
        left_ = 0;
    }

    unsigned ReadByte() {
        if (left_ == 0) {
            Fail();
            return 0;
        }
        --left_;
        return *at_++;
    }

    // The header's variable-length number: the high bits of the first byte
    // say how many little-endian bytes follow.
    UInt64 Number() {
        const unsigned first = ReadByte();
        UInt64 value = 0;
        unsigned mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) return value | (static_cast<UInt64>(first & (mask - 1)) << (8 * i));
            value |= static_cast<UInt64>(ReadByte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }

    const Byte* Take(UInt64 count) {
        if (count > left_) {
            Fail();
            return NULL;
        }
        const Byte* taken = at_;
        at_ += count;
        left_ -= static_cast<size_t>(count);
        return taken;
    }

    // Each number takes at least a byte: a count of them that the bytes left
    // cannot hold fails the walk before a loop over it starts.
    bool Holds(UInt64 count) {
        if (count > left_) Fail();
        return ok_;
    }

    void SkipNumbers(UInt64 count) {
        if (!Holds(count)) return;
        for (UInt64 i = 0; i < count && ok_; ++i) Number();
    }

    void SkipProperty() { Take(Number()); }

    // Skips properties up to `id`; false at the end of the list.
    bool WaitFor(UInt64 id) {
        for (;;) {
            const UInt64 type = Number();
            if (!ok_) return false;
            if (type == id) return true;
            if (type == kEnd) return false;
            SkipProperty();
        }
    }

    // CRCs of `count` streams, each one present or not.
    void SkipDigests(UInt64 count, std::vector<bool>* defined = NULL, std::vector<UInt32>* values = NULL) {
        const Byte* bits = NULL;
        if (ReadByte() == 0) bits = Take((count + 7) / 8);
        if (!ok_) return;
        const UInt64 present = bits ? CountBits(bits, count) : count;
        const Byte* crcs = Take(present * 4);
        if (!ok_ || defined == NULL) return;
        const Byte* crc = crcs;
        for (UInt64 i = 0; i < count; ++i) {
            const bool has = bits == NULL || BitAt(bits, i);
            defined->push_back(has);
            values->push_back(has ? GetUi32(crc) : 0);
            if (has) crc += 4;
        }
    }

private:
    const Byte* at_;
    size_t left_;
    bool ok_;
};

struct Folder {
    const Byte* coders;  // the folder's record in the header
    size_t codersSize;
    UInt32 numCoders;
    UInt32 numPackStreams;
    UInt32 mainCoder;
};

struct StreamsInfo {
    UInt64 packPos = 0;
    std::vector<UInt64> packSizes;
    std::vector<Folder> folders;
    std::vector<UInt64> coderUnpackSizes;  // one per coder, folder after folder
    std::vector<bool> folderCrcDefined;
    std::vector<UInt32> folderCrcs;
};

void SkipSubStreams(HeaderBytes& h, const StreamsInfo& s) {
    const UInt64 numFolders = s.folders.size();
    UInt64 numDigests = 0;
    bool counted = false;
    UInt64 sizesInData = 0;
    UInt64 type;
    for (;;) {
        type = h.Number();
        if (!h.Ok()) return;
        if (type == kNumUnpackStream) {
            counted = true;
            for (UInt64 i = 0; i < numFolders && h.Ok(); ++i) {
                const UInt64 n = h.Number();
                if (!h.Holds(n)) return;
                if (n != 0) sizesInData += n - 1;
                const bool folderCrc = i < s.folderCrcDefined.size() && s.folderCrcDefined[i];
                if (n != 1 || !folderCrc) numDigests += n;
            }
            continue;
        }
        if (type == kCrc || type == kSize || type == kEnd) break;
        h.SkipProperty();
    }
    if (!counted) {
        for (UInt64 i = 0; i < numFolders; ++i)
            if (i >= s.folderCrcDefined.size() || !s.folderCrcDefined[i]) ++numDigests;
    }
    if (type == kSize) {
        h.SkipNumbers(sizesInData);
        type = h.Number();
    }
    while (h.Ok() && type != kEnd) {
        if (type == kCrc)
            h.SkipDigests(numDigests);
        else
            h.SkipProperty();
        type = h.Number();
    }
}

// Reads pack, folder and sub-stream information as far as the header's
// files and an encoded header need it. False for what is not followed here:
// folders kept outside the header, folders the reader cannot decode.
bool ReadStreamsInfo(HeaderBytes& h, StreamsInfo* s) {
    UInt64 type = h.Number();
    if (type == kPackInfo) {
        s->packPos = h.Number();
        const UInt64 n = h.Number();
        if (!h.Holds(n) || !h.WaitFor(kSize)) return false;
        for (UInt64 i = 0; i < n && h.Ok(); ++i) s->packSizes.push_back(h.Number());
        for (;;) {
            const UInt64 t = h.Number();
            if (!h.Ok()) return false;
            if (t == kEnd) break;
            if (t == kCrc)
                h.SkipDigests(n);
            else
                h.SkipProperty();
        }
        type = h.Number();
    }
    if (type == kUnpackInfo) {
        if (!h.WaitFor(kFolder)) return false;
        const UInt64 numFolders = h.Number();
        if (!h.Holds(numFolders) || h.ReadByte() != 0) return false;
        for (UInt64 i = 0; i < numFolders; ++i) {
            CSzData sd;
            sd.Data = h.At();
            sd.Size = h.Left();
            CSzFolder f;
            if (SzGetNextFolderItem(&f, &sd) != SZ_OK) return false;
            Folder folder;
            folder.coders = h.At();
            folder.codersSize = h.Left() - sd.Size;
            folder.numCoders = f.NumCoders;
            folder.numPackStreams = f.NumPackStreams;
            folder.mainCoder = f.UnpackStream;
            h.Take(folder.codersSize);
            s->folders.push_back(folder);
        }
        if (!h.WaitFor(kCodersUnpackSize)) return false;
        for (const Folder& folder : s->folders)
            for (UInt32 c = 0; c < folder.numCoders && h.Ok(); ++c) s->coderUnpackSizes.push_back(h.Number());
        for (;;) {
            const UInt64 t = h.Number();
            if (!h.Ok()) return false;
            if (t == kEnd) break;
            if (t == kCrc)
                h.SkipDigests(numFolders, &s->folderCrcDefined, &s->folderCrcs);
            else
                h.SkipProperty();
        }
        type = h.Number();
    }
    if (type == kSubStreamsInfo) {
        SkipSubStreams(h, *s);
        type = h.Number();
    }
    return h.Ok() && type == kEnd;
}

// Memory of the reader's allocator, freed on every way out.
class ReaderBuffer {
public:
    explicit ReaderBuffer(ISzAllocPtr alloc) : alloc_(alloc), data_(NULL), size_(0) {}
    ~ReaderBuffer() { ISzAlloc_Free(alloc_, data_); }
    ReaderBuffer(const ReaderBuffer&) = delete;
    ReaderBuffer& operator=(const ReaderBuffer&) = delete;

    bool Create(UInt64 size) {
        if (size > SIZE_MAX - 1) return false;
        ISzAlloc_Free(alloc_, data_);
        size_ = 0;
        data_ = static_cast<Byte*>(ISzAlloc_Alloc(alloc_, static_cast<size_t>(size) + 1));
        if (data_ != NULL) size_ = static_cast<size_t>(size);
        return data_ != NULL;
    }
    Byte* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    ISzAllocPtr alloc_;
    Byte* data_;
    size_t size_;
};

// Decodes an encoded header, the one folder that `s` describes, whose packed
// streams lie in the `rangeLimit` bytes after `base`.
bool DecodeHeader(const StreamsInfo& s, ILookInStreamPtr stream, UInt64 base, UInt64 rangeLimit, ISzAllocPtr alloc,
                  ReaderBuffer* out) {
    if (s.folders.size() != 1) return false;
    const Folder& folder = s.folders[0];
    if (folder.numPackStreams > s.packSizes.size() || s.coderUnpackSizes.size() != folder.numCoders) return false;
    if (folder.mainCoder >= folder.numCoders) return false;

    std::vector<UInt64> packPositions(1, 0);
    UInt64 end = s.packPos;
    if (end > rangeLimit) return false;
    for (UInt64 size : s.packSizes) {
        if (size > rangeLimit - end) return false;
        end += size;
        packPositions.push_back(packPositions.back() + size);
    }

    size_t codersOffsets[2] = {0, folder.codersSize};
    UInt32 startPackStream[2] = {0, folder.numPackStreams};
    UInt32 toCoderUnpackSizes[2] = {0, folder.numCoders};
    Byte toMainUnpackSize = static_cast<Byte>(folder.mainCoder);
    Byte crcDefined = 0x80;
    UInt32 crc = s.folderCrcs.empty() ? 0 : s.folderCrcs[0];

    CSzAr ar;
    memset(&ar, 0, sizeof ar);
    ar.NumPackStreams = static_cast<UInt32>(s.packSizes.size());
    ar.NumFolders = 1;
    ar.PackPositions = packPositions.data();
    if (!s.folderCrcDefined.empty() && s.folderCrcDefined[0]) {
        ar.FolderCRCs.Defs = &crcDefined;
        ar.FolderCRCs.Vals = &crc;
    }
    ar.FoCodersOffsets = codersOffsets;
    ar.FoStartPackStreamIndex = startPackStream;
    ar.FoToCoderUnpackSizes = toCoderUnpackSizes;
    ar.FoToMainUnpackSizeIndex = &toMainUnpackSize;
    ar.CoderUnpackSizes = const_cast<UInt64*>(s.coderUnpackSizes.data());
    ar.CodersData = const_cast<Byte*>(folder.coders);
    ar.RangeLimit = rangeLimit;

    if (!SizesFit(s.coderUnpackSizes.data(), s.coderUnpackSizes.size(), end - s.packPos)) return false;
    const UInt64 unpackSize = SzAr_GetFolderUnpackSize(&ar, 0);
    if (!out->Create(unpackSize)) return false;
    return SzAr_DecodeFolder(&ar, 0, stream, base + s.packPos, out->Data(), out->Size(), alloc) == SZ_OK;
}

// The anti flags of the files list that `h` stands at, past its id.
bool ReadAntiFlags(HeaderBytes& h, UInt32 numFiles, std::vector<bool>* anti) {
    if (h.Number() != numFiles || !h.Ok()) return false;
    const Byte* emptyStreams = NULL;
    const Byte* antiBits = NULL;
    UInt64 antiSize = 0;
    for (;;) {
        const UInt64 type = h.Number();
        if (!h.Ok()) return false;
        if (type == kEnd) break;
        const UInt64 size = h.Number();
        const Byte* data = h.Take(size);
        if (!h.Ok()) return false;
        if (type == kEmptyStream) {
            if (size != (static_cast<UInt64>(numFiles) + 7) / 8) return false;
            emptyStreams = data;
        } else if (type == kAnti) {
            antiBits = data;
            antiSize = size;
        }
    }
    if (emptyStreams == NULL || antiBits == NULL) return true;
    const UInt64 numEmpty = CountBits(emptyStreams, numFiles);
    if (antiSize != (numEmpty + 7) / 8) return false;
    UInt64 e = 0;
    for (UInt32 i = 0; i < numFiles; ++i)
        if (BitAt(emptyStreams, i)) (*anti)[i] = BitAt(antiBits, e++);
    return true;
}

}  // namespace

std::vector<bool> FindAntiItems(const CSzArEx* db, ILookInStreamPtr stream, ISzAllocPtr alloc) {
    std::vector<bool> anti(db->NumFiles, false);
    // An anti-item carries no data: an archive whose items all do has none.
    bool anyEmpty = false;
    for (UInt32 i = 0; i < db->NumFiles && !anyEmpty; ++i) anyEmpty = SzArEx_GetFileSize(db, i) == 0;
    if (!anyEmpty) return anti;

    Byte start[k7zStartHeaderSize];
    if (LookInStream_SeekTo(stream, 0) != SZ_OK || LookInStream_Read(stream, start, sizeof start) != SZ_OK)
        return anti;
    const UInt64 nextHeaderOffset = GetUi64(start + 12);
    const UInt64 nextHeaderSize = GetUi64(start + 20);
    const UInt32 nextHeaderCrc = GetUi32(start + 28);
    if (nextHeaderSize == 0 || nextHeaderOffset > UINT64_MAX - db->startPosAfterHeader) return anti;

    ReaderBuffer raw(alloc);
    if (!raw.Create(nextHeaderSize)) return anti;
    if (LookInStream_SeekTo(stream, db->startPosAfterHeader + nextHeaderOffset) != SZ_OK ||
        LookInStream_Read(stream, raw.Data(), raw.Size()) != SZ_OK || CrcCalc(raw.Data(), raw.Size()) != nextHeaderCrc)
        return anti;

    HeaderBytes h(raw.Data(), raw.Size());
    UInt64 type = h.Number();
    ReaderBuffer decoded(alloc);
    if (type == kEncodedHeader) {
        StreamsInfo s;
        if (!ReadStreamsInfo(h, &s) ||
            !DecodeHeader(s, stream, db->startPosAfterHeader, nextHeaderOffset, alloc, &decoded))
            return anti;
        h = HeaderBytes(decoded.Data(), decoded.Size());
        type = h.Number();
    }
    if (type != kHeader) return anti;

    type = h.Number();
    if (type == kArchiveProperties) {
        while (h.Ok() && h.Number() != kEnd) h.SkipProperty();
        type = h.Number();
    }
    StreamsInfo ignored;
    if (type == kAdditionalStreamsInfo) {
        if (!ReadStreamsInfo(h, &ignored)) return anti;
        type = h.Number();
    }
    if (type == kMainStreamsInfo) {
        if (!ReadStreamsInfo(h, &ignored)) return anti;
        type = h.Number();
    }
    std::vector<bool> found(db->NumFiles, false);
    if (h.Ok() && type == kFilesInfo && ReadAntiFlags(h, db->NumFiles, &found)) anti.swap(found);
    return anti;
}

namespace {

// The decoders' own tables while a header is decoded: LZMA's probabilities
// take at most 6.3 MB.
const UInt64 kDecodersMemory = 8 << 20;

// The most the reader may ask for at once for a header of `headerBytes`
// bytes: every count it sizes a table by stands for items that each take at
// least a bit of the header (an empty file's flag) or a byte (a size), and
// no table holds more than 8 bytes an item.
UInt64 HeaderLimit(UInt64 headerBytes) {
    return std::min(std::max(kDecodersMemory, 64 * headerBytes + 64), kMostAddressable);
}

// What the reader may ask for at once to open the archive behind `stream`:
// 0, with the size in `*forged`, when a packed header declares more than its
// packed bytes decode to. A start header the reader will refuse by itself
// gives the least limit.
UInt64 OpeningLimit(ILookInStreamPtr stream, ISzAllocPtr alloc, UInt64* forged) {
    Byte start[k7zStartHeaderSize];
    Int64 end = 0;
    if (LookInStream_SeekTo(stream, 0) != SZ_OK || LookInStream_Read(stream, start, sizeof start) != SZ_OK ||
        ILookInStream_Seek(stream, &end, SZ_SEEK_END) != SZ_OK || end < static_cast<Int64>(k7zStartHeaderSize))
        return kDecodersMemory;
    const UInt64 body = static_cast<UInt64>(end) - k7zStartHeaderSize;
    const UInt64 offset = GetUi64(start + 12);
    const UInt64 size = GetUi64(start + 20);
    if (size == 0 || offset > body || size > body - offset) return kDecodersMemory;

    // Only a packed header is read here: its decoded size is declared in it.
    Byte type = 0;
    if (LookInStream_SeekTo(stream, k7zStartHeaderSize + offset) != SZ_OK ||
        LookInStream_Read(stream, &type, 1) != SZ_OK || type != kEncodedHeader)
        return HeaderLimit(size);
    ReaderBuffer raw(alloc);
    if (!raw.Create(size) || LookInStream_SeekTo(stream, k7zStartHeaderSize + offset) != SZ_OK ||
        LookInStream_Read(stream, raw.Data(), raw.Size()) != SZ_OK || CrcCalc(raw.Data(), raw.Size()) != GetUi32(start + 28))
        return HeaderLimit(size);
    HeaderBytes h(raw.Data(), raw.Size());
    h.Number();
    StreamsInfo s;
    // One the reader would follow and this does not: its sizes are still
    // held to the limit of the header that describes them.
    if (!ReadStreamsInfo(h, &s) || s.folders.size() != 1) return HeaderLimit(size);
    UInt64 packed = 0;
    for (UInt64 p : s.packSizes) packed = p > UINT64_MAX - packed ? UINT64_MAX : packed + p;
    UInt64 largest = 0;
    for (UInt64 c : s.coderUnpackSizes) largest = std::max(largest, c);
    if (!SizesFit(s.coderUnpackSizes.data(), s.coderUnpackSizes.size(), packed)) {
        *forged = largest;
        return 0;
    }
    return HeaderLimit(std::max(size, largest));
}

}  // namespace

SRes OpenArchive(CSzArEx* db, ILookInStreamPtr stream, ISzAllocPtr alloc, UInt64* forgedSize) {
    *forgedSize = 0;
    const UInt64 limit = OpeningLimit(stream, alloc, forgedSize);
    if (*forgedSize != 0) return SZ_ERROR_ARCHIVE;
    if (LookInStream_SeekTo(stream, 0) != SZ_OK) return SZ_ERROR_READ;
    BoundedMemory memory(alloc, limit);
    SRes res;
    try {
        res = SzArEx_Open(db, stream, memory.Get(), memory.Get());
    } catch (...) {
        // What the database held goes with `memory`.
        SzArEx_Init(db);
        throw;
    }
    if (res == SZ_OK) {
        memory.Keep();
        return SZ_OK;
    }
    if (memory.Refused() == 0) return res;
    *forgedSize = memory.Refused();
    return SZ_ERROR_ARCHIVE;
}

}  // namespace tarnkellib
