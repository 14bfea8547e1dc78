// Data packages: 7z archives registered as read-only trees of files. Every
// registered package's items are entries of one directory, PackageEntries,
// sorted by name without regard to letter case; whole-file loading and
// directory iteration (fileaccess.h) find package files through it. A
// package decodes a file on demand into a block cache of its own and hands
// out a pointer into that cache, one file at a time.
//
// Nothing here takes a lock: packages are registered, read and unregistered
// on one thread at a time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "7z.h"
#include "7zFile.h"

namespace tarnkellib {

class package {
public:
    // The look stream's buffer.
    static constexpr uint32_t LOOK_BUFFER_SIZE = 16384;

    package();
    ~package();
    package(const package&) = delete;
    package& operator=(const package&) = delete;

    // Opens the archive at `path` and puts one entry per item, anti-items
    // left out, into PackageEntries (unsorted). Returns the number of
    // entries made; 0 when the archive does not open as a 7z archive or
    // holds nothing but anti-items, and after a report when it declares a
    // size beyond what it can hold. A package whose Init failed is only fit
    // to be deleted.
    uint32_t Init(const char* path);

    // The data of file item `Index` (no terminator added), its size through
    // `size` when given; NULL after a report when a file is already handed
    // out, the index is no file's, or the item fails to decode. A block that
    // failed to decode is not decoded again for its other files, and of it
    // only the files that their stored CRCs verify are handed out. An empty
    // file gives a pointer to no bytes, never NULL. The pointer stays valid
    // until Release.
    uint8_t* Extract(uint32_t Index, uint32_t* size);
    // Gives back what Extract handed out; the block cache stays.
    void Release(uint8_t* p);

    std::string Name;
    CFileInStream ArchiveStream;
    CLookToRead2 LookStream;
    CSzArEx db;
    char* Filenames;            // every entry's name, NUL-terminated, one after another
    uint32_t blockIndex;        // the block outBuffer holds; 0xFFFFFFFF for none
    uint8_t* outBuffer;         // the block cache: the last decoded block, whole
    uint32_t outBufferSize;
    uint8_t* CurrentExtracted;  // handed out and not yet released; NULL when idle
    // The cached block failed to decode: only its files whose stored CRC
    // verifies them are handed out.
    bool blockDamaged;

    // What an empty file's pointer points at: a place of this package's own,
    // so that the pointer says which package handed it out.
    uint8_t EmptyData[1];
    Byte LookBuffer[LOOK_BUFFER_SIZE];
};

struct package_entry {
    uint32_t Hash;         // NameHash(Filename); lookups compare names
    char* Filename;        // the full name, '/'-separated; a directory's ends in '/'
    char* Basename;        // a file's name after its last '/'; NULL for a directory
    uint32_t Index;        // the item's index in the archive; 0xFFFFFFFF for a directory
    uint8_t SeenOnDisk;    // a disk entry of the same full name was listed
    package* Owner;
};

// Every registered package, in the order of registration.
extern std::vector<package*> Packages;
// The entries of every registered package, sorted by Filename with _stricmp.
// Only RegisterPackage and the package destructor change it: the lookup
// keeps an index of its names beside it.
extern std::vector<package_entry*> PackageEntries;
// Memory for the SDK's reader: the program's global allocation, which
// raises std::bad_alloc instead of returning NULL.
extern ISzAlloc PackageAllocator;

// Opens and registers the 7z archive at `filename`; false when it is not a
// 7z archive or holds no item but anti-items.
bool RegisterPackage(const char* filename);

// The entry of this name, ignoring letter case only ('\' and '/' differ; a
// directory is found with its trailing '/'), or NULL. Of a name registered
// twice either entry may come back.
package_entry* FindPackageEntry(const char* name);

// 32-bit FNV-1 over the name's bytes, each folded by tolower; 0 for NULL.
uint32_t NameHash(const char* name);

// Destroys every registered package. Pointers handed out by them are invalid
// afterwards.
void UnregisterPackages();

}  // namespace tarnkellib
