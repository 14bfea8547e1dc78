// Extraction of the update archive: every item of a 7z archive is written
// under a destination directory, with the directories its path names.
#pragma once

struct ISzAlloc;

// Extracts the 7z archive at `ArchivePathname` item by item. `DestinationDir`
// is put in front of every item path as it stands, so it ends with a
// backslash, and is shorter than MAX_PATH bytes. An item that cannot be
// extracted or created, or whose path would leave the destination, is named
// in a "Morvatil Update" box and skipped. Returns false when the archive does
// not open as a 7z archive, when a write or close of an output file failed
// (the items after it are not extracted), or when the last file item failed;
// true otherwise. The reader's CRC tables must have been built
// (CrcGenerateTable) first.
bool ExtractArchive(const char* ArchivePathname, const char* DestinationDir);

// The same, with all of the reader's memory (the decoded block, the archive
// database, the name buffer) taken from `alloc`.
bool ExtractArchiveWith(const char* ArchivePathname, const char* DestinationDir, const ISzAlloc* alloc);
