/*
 * Serves whole files and directory listings from one space of names over the disk and the
 * packages, with the disk always tried first. A disk file is read whole into a buffer ending in an
 * added NUL, held in WholeDiskFileLocked until ReleaseFile frees it. A package file comes from its
 * owner's Extract and goes back to whichever package's CurrentExtracted equals the pointer. A
 * listing runs in two phases on one iterator: the disk phase marks each package entry it meets as
 * SeenOnDisk, and the package phase then gives only the unmarked entries that match. Calls go
 * OpenDirectory, then NextDirectoryEntry until false, then CloseDirectory.
 */
#include "tarnkellib/misc/fileaccess.h"

#include <shlwapi.h>

#include <stdio.h>
#include <string.h>

#include <memory>

#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/fileutils.h"
#include "tarnkellib/misc/packages.h"

namespace tarnkellib {

uint8_t* WholeDiskFileLocked = NULL;

namespace {

// A package entry with this Index is a directory, so it cannot be loaded or released.
const uint32_t kDirectoryIndex = 0xFFFFFFFF;
// NextPackageEntry replaces this with 0 on its first call.
const uint32_t kPackagePhaseNotBegun = 0xFFFFFFFF;

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

uint8_t* LoadDiskFile(const char* filename, uint32_t* size) {
    ASSERT(!WholeDiskFileLocked);
    // The held buffer stays the one ReleaseFile frees; a second one could
    // not be given back.
    if (WholeDiskFileLocked) return NULL;

    std::unique_ptr<FILE, FileCloser> file(fopen(filename, "rb"));
    if (!file) {
        LogPrintf(0, "Cannot load \"%s\"\n", filename);
        return NULL;
    }
    // ftell fails for a file of 2 GiB or more, which this process could not
    // hold anyway.
    long length = -1;
    if (fseek(file.get(), 0, SEEK_END) == 0) length = ftell(file.get());
    if (length < 0 || fseek(file.get(), 0, SEEK_SET) != 0) {
        LogPrintf(0, "Cannot load \"%s\"\n", filename);
        return NULL;
    }
    const size_t len = static_cast<size_t>(length);
    // One byte more than the file holds, for the added NUL: a 10-byte file gets an 11-byte buffer
    // with buffer[10] = 0.
    uint8_t* buffer = new uint8_t[len + 1];
    const size_t read_len = fread(buffer, 1, len, file.get());
    // On a short read the NUL goes after the bytes actually read, and `size` reports that smaller
    // count.
    ASSERT(read_len == len);
    buffer[read_len] = 0;
    if (size) *size = static_cast<uint32_t>(read_len);
    WholeDiskFileLocked = buffer;
    return buffer;
}

package* HolderOf(const uint8_t* p) {
    // Null slots are skipped, and the first package holding the pointer wins.
    for (package* candidate : Packages)
        if (candidate && candidate->CurrentExtracted == p) return candidate;
    return NULL;
}

// Where a package directory's own name begins in its full name, which ends
// in '/'.
size_t LastComponent(const char* name, size_t length) {
    // Starts before the trailing '/' and walks back to the character after the previous '/'. For
    // "data/maps/" (length 10), at starts at 8 and stops at 5, giving "maps/".
    size_t at = length >= 2 ? length - 2 : 0;
    while (at > 0 && name[at - 1] != '/') --at;
    return at;
}

// Entry->path already uses '/', so it can be looked up by the package's own names.
void MarkSeenOnDisk(directory_entry* Entry) {
    if (package_entry* e = FindPackageEntry(Entry->path)) e->SeenOnDisk = 1;
    if (Entry->type != 2) return;
    // A package names its directories with a trailing '/'.
    const size_t length = strlen(Entry->path);
    // Room is needed for the '/' and a new NUL.
    if (length + 1 >= directory_entry::MAX_PATH_LEN) return;
    Entry->path[length] = '/';
    Entry->path[length + 1] = 0;
    if (package_entry* e = FindPackageEntry(Entry->path)) e->SeenOnDisk = 1;
    // Puts back the NUL, so the entry's path and name are as before.
    Entry->path[length] = 0;
}

// The disk phase: false once the directory has no entry left.
bool NextDiskEntry(directory_iterator* it, directory_entry* Entry) {
    // Loops only to skip entries whose full path does not fit.
    for (;;) {
        if (it->first) {
            it->first = 0;
            // it->Path holds the directory and the pattern, so the platform does the matching.
            it->FindHandle = FindFirstFileA(it->Path, &it->FindData);
            if (it->FindHandle == INVALID_HANDLE_VALUE) return false;
        } else if (!FindNextFileA(it->FindHandle, &it->FindData)) {
            FindClose(it->FindHandle);
            it->FindHandle = INVALID_HANDLE_VALUE;
            return false;
        }
        // An entry whose full path does not fit is left out rather than cut:
        // a cut path would name some other file.
        const size_t nameLength = strnlen(it->FindData.cFileName, sizeof it->FindData.cFileName);
        if (it->DirectoryLength + nameLength >= directory_entry::MAX_PATH_LEN) continue;
        Entry->type = (it->FindData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
        // Overwrites the pattern part of the copy with the entry's name, keeping the directory
        // prefix.
        memcpy(Entry->path, it->Path, it->DirectoryLength);
        Entry->name = Entry->path + it->DirectoryLength;
        memcpy(Entry->name, it->FindData.cFileName, nameLength);
        Entry->name[nameLength] = 0;
        MarkSeenOnDisk(Entry);
        return true;
    }
}

// The package phase: false once no entry is left.
bool NextPackageEntry(directory_iterator* it, directory_entry* Entry) {
    if (it->PackageIndex == kPackagePhaseNotBegun) it->PackageIndex = 0;
    while (it->PackageIndex < PackageEntries.size()) {
        const package_entry* e = PackageEntries[it->PackageIndex++];
        // An entry marked in the disk phase is shadowed by the disk entry of the same name. The
        // match is made on the package's full name against directory plus pattern.
        if (e->SeenOnDisk || !PathMatchSpecA(e->Filename, it->Path)) continue;
        const size_t length = strlen(e->Filename);
        if (length >= directory_entry::MAX_PATH_LEN) continue;
        Entry->type = e->Index == kDirectoryIndex ? 2 : 1;
        memcpy(Entry->path, e->Filename, length + 1);
        // A file uses the Basename the package gives; a directory entry has its name computed.
        const size_t nameAt = e->Basename ? static_cast<size_t>(e->Basename - e->Filename)
                                          : LastComponent(e->Filename, length);
        Entry->name = Entry->path + nameAt;
        return true;
    }
    return false;
}

}  // namespace

uint8_t* LoadFile(const char* filename, uint32_t* size) {
    ASSERT(filename);
    if (!filename) return NULL;
    if (IsDiskFile(filename)) return LoadDiskFile(filename, size);
    package_entry* e = FindPackageEntry(filename);
    // A directory, or an entry without an owner, gives NULL.
    if (e && e->Owner && e->Index != kDirectoryIndex) return e->Owner->Extract(e->Index, size);
    return NULL;
}

void ReleaseFile(uint8_t* p) {
    if (p == NULL) {
        if (WholeDiskFileLocked) ASSERT(!WholeDiskFileLocked);
        return;
    }
    // Any package may have handed the pointer out, and a package file may be
    // held beside the disk file.
    package* holder = HolderOf(p);
    // With a disk buffer held, a different pointer that some package holds is that package's, so
    // the disk buffer stays.
    if (WholeDiskFileLocked && p != WholeDiskFileLocked && holder) {
        holder->Release(p);
        return;
    }
    // Any other pointer is taken as the held disk buffer.
    if (WholeDiskFileLocked) {
        ASSERT(p == WholeDiskFileLocked);
        // Freeing the held buffer for a stranger's pointer would pull it
        // from under its user.
        if (p != WholeDiskFileLocked) return;
        delete[] WholeDiskFileLocked;
        WholeDiskFileLocked = NULL;
        return;
    }
    // No disk buffer is held and no package claims the pointer, so nothing is freed.
    if (!holder) {
        ASSERT(!Packages.empty() && (Packages[0]->CurrentExtracted == p));
        return;
    }
    holder->Release(p);
}

bool IsPackageFile(const char* path) {
    ASSERT(path);
    if (!path) return false;
    const package_entry* e = FindPackageEntry(path);
    return e && e->Index != kDirectoryIndex;
}

bool IsPackageDirectory(const char* path) {
    ASSERT(path);
    if (!path) return false;
    const package_entry* e = FindPackageEntry(path);
    return e && e->Index == kDirectoryIndex;
}

// A NULL path is reported once, by the disk test.
bool IsFile(const char* path) { return IsDiskFile(path) || (path && IsPackageFile(path)); }
bool IsDirectory(const char* path) { return IsDiskDirectory(path) || (path && IsPackageDirectory(path)); }

// FindHandle starts invalid, so closing an iterator whose disk phase never began closes no handle.
directory_iterator::directory_iterator()
    : DirectoryLength(0),
      PackageIndex(kPackagePhaseNotBegun),
      FindHandle(INVALID_HANDLE_VALUE),
      first(1),
      OnDisk(0),
      InPackages(0) {
    Path[0] = 0;
    memset(&FindData, 0, sizeof FindData);
}

directory_iterator* OpenDirectory(const char* dirpath, const char* pattern) {
    ASSERT(dirpath);
    if (!dirpath) return NULL;
    std::unique_ptr<directory_iterator> it(new directory_iterator);
    ASSERT(it);

    it->DirectoryLength = strlen(dirpath);
    ASSERT((it->DirectoryLength > 0) && (it->DirectoryLength < directory_entry::MAX_PATH_LEN));
    if (!((it->DirectoryLength > 0) && (it->DirectoryLength < directory_entry::MAX_PATH_LEN))) return NULL;
    memcpy(it->Path, dirpath, it->DirectoryLength + 1);
    ASSERT((dirpath[it->DirectoryLength-1] == '\\') || (dirpath[it->DirectoryLength-1] == '/'));
    // Adds the missing separator, so that the pattern and the entry names follow a '/'.
    if (dirpath[it->DirectoryLength - 1] != '\\' && dirpath[it->DirectoryLength - 1] != '/') {
        // Listed as the directory the path names, when its separator fits.
        if (it->DirectoryLength + 1 >= directory_entry::MAX_PATH_LEN) return NULL;
        it->Path[it->DirectoryLength++] = '/';
        it->Path[it->DirectoryLength] = 0;
    }
    // The '/' form lets disk entries' paths be looked up among package names, and it is the form
    // IsPackageDirectory tests.
    for (char* c = it->Path; *c; ++c)
        if (*c == '\\') *c = '/';

    // Both tests take the directory path with its trailing '/', before the pattern is added.
    it->OnDisk = IsDiskDirectory(it->Path);
    it->InPackages = IsPackageDirectory(it->Path);
    if (!it->OnDisk && !it->InPackages) return NULL;

    const char* glob = pattern ? pattern : "*.*";
    const size_t glen = strlen(glob);
    ASSERT((it->DirectoryLength + glen) < directory_entry::MAX_PATH_LEN);
    if (it->DirectoryLength + glen >= directory_entry::MAX_PATH_LEN) return NULL;
    memcpy(it->Path + it->DirectoryLength, glob, glen + 1);

    ASSERT(it->first);
    return it.release();
}

bool NextDirectoryEntry(directory_iterator* it, directory_entry* Entry) {
    ASSERT(it && Entry);
    if (!it || !Entry) return false;
    // Each phase's flag is cleared once it runs dry, so later calls go straight to the next phase
    // or return false.
    if (it->OnDisk) {
        if (NextDiskEntry(it, Entry)) return true;
        it->OnDisk = 0;
    }
    if (it->InPackages) {
        if (NextPackageEntry(it, Entry)) return true;
        it->InPackages = 0;
    }
    return false;
}

void CloseDirectory(directory_iterator* it) {
    ASSERT(it);
    if (!it) return;
    // The handle is still open when the caller stopped before the disk phase ended.
    if (it->FindHandle != INVALID_HANDLE_VALUE) FindClose(it->FindHandle);
    delete it;
}

}  // namespace tarnkellib
