// Extraction of the update archive: every item of a 7z archive is written
// under a destination directory, with the directories its path names.
#pragma once

#include <stdint.h>

struct ISzAlloc;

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
    bool opened;       // the archive opened as a 7z archive
    unsigned failed;   // items that could not be decoded or created
    unsigned refused;  // items refused for their names
    bool stopped;      // a write or close failed, or memory ran out: the items after it were not extracted
};

// As ExtractArchive, and besides refuses every item whose path enters
// `KeptDir`, a directory of the destination given by its name alone (in any
// letter case; once it exists, by its short name too), as it refuses a path
// that leaves the destination. Tells what it did in `outcome`.
bool ExtractArchiveKeeping(const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                           ExtractOutcome* outcome);

// Opens the 7z archive with the reader and sums the sizes of its file items.
// Returns false, showing nothing, when it does not open as a 7z archive.
bool ReadArchiveSize(const char* ArchivePathname, uint64_t* unpackedBytes);

// Decodes every file item of the archive and checks the CRCs it stores,
// writing and showing nothing; one decoded block is in memory at a time.
// Returns false when the archive does not open or an item fails to decode.
bool TestArchive(const char* ArchivePathname);
