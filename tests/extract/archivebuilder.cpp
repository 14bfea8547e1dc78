/*
 * Serialises the builder's items and blocks into a 7z archive image. Bytes first gathers the data
 * of each block into a pack, stored or LZMA-coded, and drops blocks without files. It then writes
 * header properties for pack sizes, coders, unpack sizes, per-file sizes and CRCs, followed by the
 * file records: empty-stream bits, names and attributes. Finally it prepends the start header,
 * which locates the header after the packed streams. The Put helpers append little-endian
 * integers, the header's variable-length numbers and bit vectors to a std::string.
 */
#include "archivebuilder.h"

#include <algorithm>

#include "7zCrc.h"
#include "Alloc.h"
#include "LzmaEnc.h"

namespace {

// The 7z header's property ids.
enum : unsigned char {
    kEnd = 0x00,
    kHeader = 0x01,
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
    kEmptyFile = 0x0F,
    kName = 0x11,
    kWinAttributes = 0x15,
};

// Appends only the low eight bits; any higher bits of value are dropped.
void PutByte(std::string& s, unsigned value) { s += static_cast<char>(value & 0xFF); }

// Little-endian: 0x11223344 is appended as 44 33 22 11.
void PutUInt32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) PutByte(s, v >> (8 * i));
}

void PutUInt64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) PutByte(s, static_cast<unsigned>(v >> (8 * i)));
}

// The header's variable-length number: the high bits of the first byte say
// how many little-endian bytes follow.
void PutNumber(std::string& s, uint64_t v) {
    // For v = 100 the loop stops at once and writes the single byte 0x64. For v = 300, the first
    // pass sets 0x80 because 300 is not below 128, and the second pass stops because 300 is below
    // 16384 and ORs in 300 >> 8 = 1. The bytes are 81 2C, and 2C is the low byte that follows.
    unsigned first = 0;
    unsigned mask = 0x80;
    int extra;
    for (extra = 0; extra < 8; ++extra) {
        if (v < (static_cast<uint64_t>(1) << (7 * (extra + 1)))) {
            // The bits of v above the extra bytes fill the first byte's free low bits.
            first |= static_cast<unsigned>(v >> (8 * extra));
            break;
        }
        first |= mask;
        mask >>= 1;
    }
    PutByte(s, first);
    // If no width below eight fits, the loop ends with first 0xFF, and all eight bytes follow.
    for (; extra > 0; --extra) {
        PutByte(s, static_cast<unsigned>(v));
        v >>= 8;
    }
}

// Packs the flags most significant bit first, eight to a byte, and zero-pads the last byte: {true,
// false, true} gives 0xA0. An empty vector writes nothing.
void PutBits(std::string& s, const std::vector<bool>& bits) {
    unsigned byte = 0;
    unsigned mask = 0x80;
    for (bool bit : bits) {
        if (bit) byte |= mask;
        mask >>= 1;
        if (mask == 0) {
            PutByte(s, byte);
            byte = 0;
            mask = 0x80;
        }
    }
    if (mask != 0x80) PutByte(s, byte);
}

// Writes the id, then the body's length as a header number, then the body.
void PutProperty(std::string& s, unsigned id, const std::string& body) {
    PutByte(s, id);
    PutNumber(s, body.size());
    s += body;
}

uint32_t Crc(const std::string& data) { return CrcCalc(data.data(), data.size()); }

// Encodes with a 64 KiB dictionary and with an end mark, which is the argument 1. The output
// buffer is sized to the data plus half of it plus 1024 bytes, then cut to the encoded size. The
// encoder's property bytes go to *props for the coder record.
std::string LzmaStreamWithEndMark(const std::string& data, std::string* props) {
    CLzmaEncProps p;
    LzmaEncProps_Init(&p);
    p.dictSize = 1 << 16;
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    SizeT outSize = out.size();
    Byte encodedProps[LZMA_PROPS_SIZE];
    SizeT propsSize = LZMA_PROPS_SIZE;
    LzmaEncode(reinterpret_cast<Byte*>(&out[0]), &outSize, reinterpret_cast<const Byte*>(data.data()), data.size(),
               &p, encodedProps, &propsSize, 1, NULL, &g_Alloc, &g_Alloc);
    out.resize(outSize);
    props->assign(reinterpret_cast<const char*>(encodedProps), propsSize);
    return out;
}

}  // namespace

// Every call adds a block, even if no file follows; Bytes skips blocks without files.
ArchiveBuilder& ArchiveBuilder::Block(Coding coding) {
    blocks_.push_back(BlockSpec{coding});
    return *this;
}

// A file with data joins the latest block, and a stored block is created first if there is none.
// An empty file gets block -1 and is written as an empty stream. Every file starts with a correct
// CRC.
ArchiveBuilder& ArchiveBuilder::File(const std::wstring& name, const std::string& data) {
    if (!data.empty() && blocks_.empty()) Block();
    const int block = data.empty() ? -1 : static_cast<int>(blocks_.size()) - 1;
    items_.push_back(Item{name, data, false, block, true, false, false});
    return *this;
}

ArchiveBuilder& ArchiveBuilder::Dir(const std::wstring& name) {
    items_.push_back(Item{name, std::string(), true, -1, false, false, false});
    return *this;
}

// WrongCrc, NoCrc and ReadOnly change items_.back(), so each must follow at least one File or Dir
// call.
ArchiveBuilder& ArchiveBuilder::WrongCrc() {
    items_.back().wrongCrc = true;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::NoCrc() {
    items_.back().hasCrc = false;
    return *this;
}

ArchiveBuilder& ArchiveBuilder::ReadOnly() {
    items_.back().readOnly = true;
    return *this;
}

std::string ArchiveBuilder::Bytes() const {
    // The blocks that hold data, in order, with their files.
    struct Packed {
        std::vector<const Item*> files;
        std::string unpacked;
        std::string packed;
        std::string props;
        Coding coding;
    };
    std::vector<Packed> packs;
    for (size_t b = 0; b < blocks_.size(); ++b) {
        Packed p;
        p.coding = blocks_[b].coding;
        for (const Item& item : items_)
            if (item.block == static_cast<int>(b)) {
                p.files.push_back(&item);
                p.unpacked += item.data;
            }
        // Dropping empty blocks means that pack indices need not equal block indices.
        if (p.files.empty()) continue;
        if (p.coding == kCopy)
            p.packed = p.unpacked;
        else
            p.packed = LzmaStreamWithEndMark(p.files[0]->data, &p.props);
        packs.push_back(p);
    }

    std::string header;
    PutByte(header, kHeader);
    if (!packs.empty()) {
        PutByte(header, kMainStreamsInfo);

        PutByte(header, kPackInfo);
        // Pack position 0: the packed streams start right after the start header.
        PutNumber(header, 0);
        PutNumber(header, packs.size());
        PutByte(header, kSize);
        for (const Packed& p : packs) PutNumber(header, p.packed.size());
        PutByte(header, kEnd);

        PutByte(header, kUnpackInfo);
        PutByte(header, kFolder);
        PutNumber(header, packs.size());
        PutByte(header, 0);  // not external
        for (const Packed& p : packs) {
            PutNumber(header, 1);  // one coder
            if (p.coding == kCopy) {
                PutByte(header, 0x01);  // id of one byte, no properties
                PutByte(header, 0x00);
            } else {
                PutByte(header, 0x23);  // id of three bytes, with properties
                PutByte(header, 0x03);
                PutByte(header, 0x01);
                PutByte(header, 0x01);
                PutNumber(header, p.props.size());
                header += p.props;
            }
        }
        // Each unpack size is the concatenated data of all files in the block.
        PutByte(header, kCodersUnpackSize);
        for (const Packed& p : packs) PutNumber(header, p.unpacked.size());
        PutByte(header, kEnd);

        PutByte(header, kSubStreamsInfo);
        PutByte(header, kNumUnpackStream);
        // Gives the file count per block, then the sizes of all but each block's last file, since
        // the last one follows from the unpack size: files of 6 and 8 bytes write only 6.
        for (const Packed& p : packs) PutNumber(header, p.files.size());
        PutByte(header, kSize);
        for (const Packed& p : packs)
            for (size_t i = 0; i + 1 < p.files.size(); ++i) PutNumber(header, p.files[i]->data.size());
        std::vector<bool> defined;
        std::string crcs;
        for (const Packed& p : packs)
            for (const Item* f : p.files) {
                defined.push_back(f->hasCrc);
                // A wrong CRC is the real one XORed with a nonzero constant, so it never matches.
                if (f->hasCrc) PutUInt32(crcs, f->wrongCrc ? Crc(f->data) ^ 0x5A5A5A5A : Crc(f->data));
            }
        PutByte(header, kCrc);
        PutByte(header, 0);  // not all defined: a bit per stream follows
        PutBits(header, defined);
        header += crcs;
        PutByte(header, kEnd);

        PutByte(header, kEnd);
    }

    PutByte(header, kFilesInfo);
    PutNumber(header, items_.size());
    std::vector<bool> emptyStream;
    std::vector<bool> emptyFile;
    for (const Item& item : items_) {
        // Every item without a block is an empty stream, directory or file; among those, the
        // empty-file bits mark the ones that are not directories.
        emptyStream.push_back(item.block < 0);
        if (item.block < 0) emptyFile.push_back(!item.isDir);
    }
    // The two bit properties are written only when some data-less item is not a directory.
    if (!emptyFile.empty()) {
        std::string bits;
        PutBits(bits, emptyStream);
        PutProperty(header, kEmptyStream, bits);
        bits.clear();
        PutBits(bits, emptyFile);
        PutProperty(header, kEmptyFile, bits);
    }
    std::string names;
    PutByte(names, 0);  // not external
    for (const Item& item : items_) {
        // Names are written as 16-bit little-endian units, each ending in a zero unit; only the
        // low 16 bits of each wchar_t are kept.
        for (wchar_t c : item.name) {
            PutByte(names, c);
            PutByte(names, c >> 8);
        }
        PutByte(names, 0);
        PutByte(names, 0);
    }
    PutProperty(header, kName, names);
    std::vector<bool> readOnly;
    for (const Item& item : items_) readOnly.push_back(item.readOnly);
    // Attributes are written only if some item is read-only, and then only read-only items get an
    // attribute word.
    if (std::find(readOnly.begin(), readOnly.end(), true) != readOnly.end()) {
        std::string attributes;
        PutByte(attributes, 0);  // not all defined: a bit per item follows
        PutBits(attributes, readOnly);
        PutByte(attributes, 0);  // not external
        for (bool r : readOnly)
            if (r) PutUInt32(attributes, 0x01);  // FILE_ATTRIBUTE_READONLY
        PutProperty(header, kWinAttributes, attributes);
    }
    PutByte(header, kEnd);
    PutByte(header, kEnd);

    std::string packed;
    for (const Packed& p : packs) packed += p.packed;

    std::string start;
    PutUInt64(start, packed.size());  // the header follows the packed streams
    PutUInt64(start, header.size());
    PutUInt32(start, Crc(header));

    // The fixed 8-byte lead-in is followed by the CRC of the 20-byte start header, which holds the
    // header's offset, size and CRC.
    std::string archive("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    PutUInt32(archive, Crc(start));
    archive += start;
    archive += packed;
    archive += header;
    return archive;
}
