// Packs a few files into a 7z archive held in memory: the crash report packs
// the dump, its description and the game's log this way before uploading them.
#pragma once

#include <vector>

// A bound that leaves its file whole.
const unsigned long long kWholeFile = ~0ull;

// Packs the `count` files named by `Filenames` (8-bit paths in the ANSI code
// page), each under its bare file name, into a 7z archive written into `data`
// from its first byte. Names that are not found are left out; a file found but
// not readable when its data is wanted is archived without its contents.
// True when the archive was written. False when no name was found (`data` is
// then untouched) or when writing failed (`data` may hold part of an archive).
//
// With `maxBytes`, a text file longer than its entry there is packed as its
// tail, which is what matters of a log: from the first line that starts in
// its last `maxBytes` bytes within 64 KiB of where those begin (or else from
// the first UTF-8 character that starts there, at most 3 bytes on), after a
// line of its own that says how many bytes were left out. kWholeFile packs a
// file whole.
bool CompressArchive(std::vector<unsigned char>& data, const char* const* Filenames, unsigned count,
                     const unsigned long long* maxBytes = nullptr);
