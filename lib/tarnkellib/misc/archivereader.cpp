#include "tarnkellib/misc/archivereader.h"

#include <stdint.h>
#include <string.h>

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

SRes ExtractThroughCache(const CSzArEx* db, ILookInStreamPtr stream, UInt32 index, UInt32* blockIndex,
                         Byte** outBuffer, size_t* outBufferSize, size_t* offset, size_t* size, ISzAllocPtr alloc) {
    // The reader would free the cache for an item that lies in no block.
    if (db->FileToFolder[index] == static_cast<UInt32>(-1)) {
        *offset = 0;
        *size = 0;
        return SZ_OK;
    }
    const SRes res =
        SzArEx_Extract(db, stream, index, blockIndex, outBuffer, outBufferSize, offset, size, alloc, alloc);
    if (res != SZ_OK) {
        ISzAlloc_Free(alloc, *outBuffer);
        *outBuffer = NULL;
        *outBufferSize = 0;
        *blockIndex = static_cast<UInt32>(-1);
    }
    return res;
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

}  // namespace tarnkellib
