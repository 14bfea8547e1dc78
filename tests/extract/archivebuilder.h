// Writes small 7z archives byte by byte, for what an ordinary archiver will
// not make: a stored CRC that does not match, a block that fails to decode,
// item names that climb out of the destination. The CRC tables must have been
// built (CrcGenerateTable) first.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class ArchiveBuilder {
public:
    enum Coding {
        kCopy,            // stored as it is
        kLzmaEndingEarly  // LZMA whose stream ends after the block's first file
    };

    // Starts a new block; the files added after it are packed in it. Files
    // added before the first call go into a stored block.
    ArchiveBuilder& Block(Coding coding = kCopy);
    // A file item; an empty one is stored without data, as archivers do.
    ArchiveBuilder& File(const std::wstring& name, const std::string& data);
    ArchiveBuilder& Dir(const std::wstring& name);
    // The last file added stores a CRC that does not match its data.
    ArchiveBuilder& WrongCrc();
    // The last file added stores no CRC at all.
    ArchiveBuilder& NoCrc();
    // The last item added stores the read-only attribute; the others store
    // none.
    ArchiveBuilder& ReadOnly();

    std::string Bytes() const;

private:
    struct Item {
        std::wstring name;
        std::string data;
        bool isDir;
        int block;  // -1: no data
        bool hasCrc;
        bool wrongCrc;
        bool readOnly;
    };
    struct BlockSpec {
        Coding coding;
    };

    std::vector<Item> items_;
    std::vector<BlockSpec> blocks_;
};
