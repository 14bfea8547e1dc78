// Extraction of the update archive: every item of a 7z archive is written
// under a destination directory, with the directories its path names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "7zTypes.h"

// Extracts the 7z archive at `ArchivePathname` item by item. `DestinationDir`
// is put in front of every item path as it stands, so it ends with a
// backslash, and is shorter than MAX_PATH bytes. An item that cannot be
// extracted or created, or whose path would leave the destination, is skipped;
// the skipped items are named in one "Morvatil Update" box at the end. Returns
// false when the archive does not open as a 7z archive, when a write or close
// of an output file failed (the items after it are not extracted), or when the
// last file item failed; true otherwise. The reader's CRC tables must have
// been built (CrcGenerateTable) first.
bool ExtractArchive(const char* ArchivePathname, const char* DestinationDir);

// The same, with all of the reader's memory (the decoded block, the archive
// database, the name buffer) taken from `alloc`.
bool ExtractArchiveWith(const char* ArchivePathname, const char* DestinationDir, const ISzAlloc* alloc);

// What one extraction did, for a caller that undoes one that went wrong.
struct ExtractOutcome {
    bool opened = false;     // the archive opened as a 7z archive
    unsigned failed = 0;     // items that could not be decoded or created
    unsigned refused = 0;    // items refused for their names
    bool stopped = false;    // a write or close failed, or memory ran out: the items after it were not extracted
    // What the extraction made, by the paths it gave the system: the
    // directories it created and the files it opened for writing. Whatever
    // it made is in them, also when an exception ends the extraction.
    std::vector<std::wstring> createdDirs;
    std::vector<std::wstring> writtenFiles;
    // Set by the caller while the extraction runs, when the user chose Abort
    // on a report of it: it stops at that report, makes nothing for the item
    // and shows nothing more.
    bool abandoned = false;
};

// Makes something with make() and, when it was made, adds `record` to `made`.
// The memory for the record is taken first: what an update made or moved
// must not go unrecorded, or it is not undone, and an allocation after it
// could fail.
template <typename Record, typename Make>
bool MakeRecorded(std::vector<Record>* made, Record record, Make make) {
    if (made->size() == made->capacity()) made->reserve(2 * made->size() + 8);
    if (!make()) return false;
    made->push_back(std::move(record));  // into the room reserved: cannot throw
    return true;
}

// As ExtractArchive, and besides refuses every item whose path enters
// `KeptDir`, a directory of the destination given by its name alone (in any
// letter case; once it exists, by its short name too), as it refuses a path
// that leaves the destination. Tells what it did in `outcome`.
bool ExtractArchiveKeeping(const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                           ExtractOutcome* outcome);

// Removes what the extraction of `outcome` made at `Path` (an ANSI path): the
// directory, when that extraction created it, with the files it wrote and the
// directories it created inside it. Whatever else is inside stays, and so
// does the directory then. Returns whether nothing is left at `Path`. It
// takes no memory: a failed update calls it when memory may have run out.
bool RemoveCreatedDirectory(const ExtractOutcome& outcome, const char* Path);

// Opens the 7z archive with the reader and sums the sizes of its file items.
// Returns false, showing nothing, when it does not open as a 7z archive.
bool ReadArchiveSize(const char* ArchivePathname, uint64_t* unpackedBytes);

// Decodes every file item of the archive and checks the CRCs it stores,
// writing and showing nothing; one decoded block is in memory at a time.
// Returns false when the archive does not open or an item fails to decode.
bool TestArchive(const char* ArchivePathname);

// The reader's block cache: the block decoded last, kept while the items
// read next lie in it.
struct BlockCache {
    UInt32 index;
    Byte* buffer;
    size_t size;
    bool damaged;  // its decode failed: only items whose CRC verifies are read from it
};

// An update archive as the update reads it: tested whole before anything is
// changed for it, then extracted. The test decodes the blocks from the last
// to the first and keeps the first one decoded, and the extraction begins
// with it, so that an archive of one solid block is decoded once.
class TestedArchive {
public:
    // All of the reader's memory comes from `alloc`; the general allocator
    // when it is null.
    explicit TestedArchive(const ISzAlloc* alloc = NULL);
    ~TestedArchive();
    TestedArchive(const TestedArchive&) = delete;
    TestedArchive& operator=(const TestedArchive&) = delete;

    // As TestArchive; when every item decodes, the first block stays decoded.
    bool Test(const char* ArchivePathname);

    // As ExtractArchiveKeeping, beginning with the block that Test kept.
    // `ArchivePathname` names the archive tested, moved or copied since.
    bool Extract(const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                 ExtractOutcome* outcome);

    // Gives the kept block up: what is to be extracted is not the archive
    // tested.
    void Forget();

private:
    const ISzAlloc* alloc_;
    BlockCache cache_;
};
