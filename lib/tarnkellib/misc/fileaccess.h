// One space of file names over the disk and the registered data packages
// (packages.h): whole files loaded into memory, existence tests, and a
// directory listing that gives the disk's entries first and then the
// packages' entries that no disk entry of the same name has shadowed.
// Package names are relative, '/'-separated, and compared without regard to
// letter case; disk names go to the platform unchanged.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace tarnkellib {

// The disk file LoadFile handed out and ReleaseFile has not yet freed; NULL
// when none. At most one disk file is handed out at a time.
extern uint8_t* WholeDiskFileLocked;

// The whole file: from disk when a disk file of this name exists (with a NUL
// added after its bytes), else from a package (nothing added; the size comes
// only through `size`). The byte count goes through `size` when given. NULL
// for a name that is neither, for a disk file that cannot be read whole
// (or is too large to address), for a second disk file while one is held,
// and for a package file that fails to decode (both reported). Give the
// pointer back with ReleaseFile.
uint8_t* LoadFile(const char* filename, uint32_t* size);
// Frees what LoadFile handed out. NULL does nothing.
void ReleaseFile(uint8_t* p);

bool IsPackageFile(const char* path);
// Package directories are named with their trailing '/'.
bool IsPackageDirectory(const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);

struct directory_entry {
    static constexpr uint32_t MAX_PATH_LEN = 260;

    uint32_t type;  // 1 a file, 2 a directory
    char* name;     // in path: the entry's own name (a package directory's ends in '/')
    char path[MAX_PATH_LEN];
};

struct directory_iterator {
    directory_iterator();

    uint32_t DirectoryLength;  // of the directory path, its trailing separator included
    char Path[directory_entry::MAX_PATH_LEN];  // the directory path, '/'-separated, then the pattern
    uint32_t PackageIndex;     // next index of PackageEntries; 0xFFFFFFFF before the package phase
    HANDLE FindHandle;
    WIN32_FIND_DATAA FindData;
    uint8_t first;       // 1 until the disk phase has begun
    uint8_t OnDisk;      // the disk phase is on
    uint8_t InPackages;  // the package phase is on
};

// Lists the directory `dirpath` (ending in '/' or '\') on disk and in the
// packages, with `pattern` ("*.*" when NULL) matched as the platform's
// PathMatchSpecA matches. NULL when the directory is in neither, or when the
// path or pattern is too long (reported). A path without its trailing
// separator is reported and listed as the directory it names.
directory_iterator* OpenDirectory(const char* dirpath, const char* pattern);
// Fills `Entry` with the next entry; false when there is none left.
bool NextDirectoryEntry(directory_iterator* it, directory_entry* Entry);
void CloseDirectory(directory_iterator* it);

}  // namespace tarnkellib
