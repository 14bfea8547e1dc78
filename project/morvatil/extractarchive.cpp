#include "extractarchive.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "7z.h"
#include "7zFile.h"
#include "tarnkellib/misc/archivereader.h"
#include "tarnkellib/misc/asserthandler.h"

namespace {

const char kUpdateCaption[] = "Morvatil Update";

// The decoders ask the look stream for up to 256 KiB at a time; a buffer of
// that size answers each ask with one read of the archive.
const size_t kLookBufferSize = static_cast<size_t>(1) << 18;

const UInt32 kNoBlock = 0xFFFFFFFF;

// Runs `undo` when the scope is left, by a return or by an exception: what
// an extraction holds is given back either way, the archive's file above
// all, which the update moves back afterwards.
template <typename Undo>
class ScopeExit {
public:
    explicit ScopeExit(Undo undo) : undo_(undo) {}
    ~ScopeExit() { undo_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Undo undo_;
};

void* AllocBlock(ISzAllocPtr, size_t size) { return malloc(size); }
void FreeBlock(ISzAllocPtr, void* address) { free(address); }
const ISzAlloc kGeneralAllocator = {AllocBlock, FreeBlock};

// What the extraction needs of one item's record.
struct FileItem {
    bool IsDir;
    bool AttribDefined;
    UInt32 Attrib;
};

FileItem ItemAt(const CSzArEx* db, UInt32 index) {
    FileItem item;
    item.IsDir = SzArEx_IsDir(db, index);
    item.AttribDefined = SzBitWithVals_Check(&db->Attribs, index);
    item.Attrib = item.AttribDefined ? db->Attribs.Vals[index] : 0;
    return item;
}

// A name as the ANSI "Morvatil Update" boxes show it: through the ANSI code
// page, where characters it lacks show as '?'.
std::string AnsiName(const WCHAR* what) {
    std::string narrow;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, what, -1, NULL, 0, NULL, NULL);
    if (bytes > 0) {
        narrow.resize(bytes);
        WideCharToMultiByte(CP_ACP, 0, what, -1, &narrow[0], bytes, NULL, NULL);
        narrow.resize(strlen(narrow.c_str()));
    }
    return narrow;
}

// The items an extraction skips, told in one box once it has gone through
// them all: a box for each would keep the player answering hundreds of them.
// One item is named as it always was; several by their number and the first
// few names.
class SkippedItems {
public:
    void Add(const UInt16* what) {
        ++count_;
        if (first_.size() < kNamed) first_.push_back(reinterpret_cast<const WCHAR*>(what));
    }

    void Show() const {
        if (count_ == 0) return;
        std::string text;
        if (count_ == 1) {
            char single[512];
            snprintf(single, sizeof single, "Can't extract %s!\n\nSkipping.", AnsiName(first_[0].c_str()).c_str());
            single[sizeof single - 1] = 0;
            text = single;
        } else {
            // Each name is cut, so that the box stays readable whatever the
            // archive names.
            text = "Can't extract " + std::to_string(count_) + " items!\n\n";
            for (const std::wstring& name : first_) {
                size_t units = std::min(name.size(), kNameUnits);
                // A character of two units is not cut in half.
                if (units < name.size() && IS_HIGH_SURROGATE(name[units - 1])) --units;
                const bool cut = units < name.size();
                text += AnsiName(name.substr(0, units).c_str());
                text += cut ? "...\n" : "\n";
            }
            if (count_ > first_.size()) text += "and " + std::to_string(count_ - first_.size()) + " more\n";
            text += "\nSkipping.";
        }
        MessageBoxA(NULL, text.c_str(), kUpdateCaption, MB_OK | MB_SYSTEMMODAL);
    }

private:
    static constexpr size_t kNamed = 5;
    static constexpr size_t kNameUnits = 100;
    unsigned count_ = 0;
    std::vector<std::wstring> first_;
};

bool SameAsciiNoCase(const UInt16* part, size_t length, const char* word) {
    for (size_t i = 0; i < length; ++i) {
        if (word[i] == 0) return false;
        UInt16 c = part[i];
        if (c >= 'a' && c <= 'z') c = static_cast<UInt16>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return word[length] == 0;
}

// The port numbers of the COM and LPT devices: the digits 1 to 9, and the
// superscript digits one to three, which Windows takes for 1 to 3.
bool IsPortNumber(UInt16 c) { return (c >= '1' && c <= '9') || c == 0x00B9 || c == 0x00B2 || c == 0x00B3; }

// Windows opens these names as devices in every directory, whatever
// extension follows them.
bool IsDeviceName(const UInt16* part, size_t length) {
    size_t n = 0;
    while (n < length && part[n] != '.') ++n;
    while (n > 0 && part[n - 1] == ' ') --n;
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices)
        if (SameAsciiNoCase(part, n, device)) return true;
    if (n == 4 && IsPortNumber(part[3])) return SameAsciiNoCase(part, 3, "COM") || SameAsciiNoCase(part, 3, "LPT");
    return false;
}

// One path component, between separators. Windows drops trailing dots and
// spaces from a component, so one made of nothing else may stand for "..";
// only "." itself is harmless.
bool IsPlainPart(const UInt16* part, size_t length) {
    if (length == 0) return true;
    size_t i = 0;
    while (i < length && (part[i] == '.' || part[i] == ' ')) ++i;
    if (i == length) return length == 1 && part[0] == '.';
    return !IsDeviceName(part, length);
}

// An archive is data from outside: an item name is written under the
// destination only when it cannot lead anywhere else. Both slashes count,
// as the file functions take either.
bool StaysInsideDestination(const UInt16* name) {
    if (name[0] == '/' || name[0] == '\\') return false;  // rooted, UNC or device path
    const UInt16* part = name;
    for (const UInt16* p = name;; ++p) {
        if (*p == ':') return false;  // a drive, or a stream of another file
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (!IsPlainPart(part, static_cast<size_t>(p - part))) return false;
            if (*p == 0) return true;
            part = p + 1;
        }
    }
}

// Whether `name` leads into the destination's directory `kept`, whose short
// name is `keptShort` (empty when it has none of its own): its first part
// other than "." names it once the trailing dots and spaces that Windows
// drops are dropped, in any letter case as the file system compares names.
bool EntersKeptDir(const UInt16* name, const WCHAR* kept, const std::wstring& keptShort) {
    for (const UInt16* part = name;; ++part) {
        const UInt16* end = part;
        while (*end != 0 && *end != '/' && *end != '\\') ++end;
        size_t length = static_cast<size_t>(end - part);
        const bool here = length == 0 || (length == 1 && part[0] == '.');
        if (!here || *end == 0) {
            while (length > 0 && (part[length - 1] == '.' || part[length - 1] == ' ')) --length;
            const auto names = [&](const WCHAR* dir) {
                return CompareStringOrdinal(reinterpret_cast<LPCWCH>(part), static_cast<int>(length), dir, -1,
                                            TRUE) == CSTR_EQUAL;
            };
            return length > 0 && (names(kept) || (!keptShort.empty() && names(keptShort.c_str())));
        }
        part = end;
    }
}

// The short (8.3) name of the existing directory `kept` of the destination
// `prefix`, when it differs from `kept`; empty otherwise.
std::wstring ShortNameOf(const WCHAR* prefix, const WCHAR* kept) {
    const std::wstring full = std::wstring(prefix) + kept;
    WCHAR shortPath[MAX_PATH];
    const DWORD length = GetShortPathNameW(full.c_str(), shortPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    const WCHAR* last = shortPath;
    for (const WCHAR* p = shortPath; *p != 0; ++p)
        if (*p == '\\' || *p == '/') last = p + 1;
    if (*last == 0 || CompareStringOrdinal(last, -1, kept, -1, TRUE) == CSTR_EQUAL) return std::wstring();
    return last;
}

bool CreateRecordedDirectory(LPCWSTR path, std::vector<std::wstring>* created) {
    return MakeRecorded(created, std::wstring(path), [path] { return CreateDirectoryW(path, NULL) != 0; });
}

// Creates every directory along `path`, turning its forward slashes into
// backslashes on the way, and records in `created` each one it created. An
// existing directory is no error, and a missing one shows up when the file is
// created.
void CreateDirectoriesAlong(UInt16* path, std::vector<std::wstring>* created) {
    for (UInt16* p = path; *p != 0; ++p) {
        if (*p != '/') continue;
        *p = 0;
        CreateRecordedDirectory(reinterpret_cast<LPCWSTR>(path), created);
        *p = '\\';
    }
}

const BlockCache kEmptyCache = {kNoBlock, NULL, 0, false};

// Every item's bytes are read here, through the cache.
SRes ReadItem(const CSzArEx* db, ILookInStreamPtr stream, UInt32 index, BlockCache* cache, size_t* offset,
              size_t* size, ISzAllocPtr alloc) {
    return tarnkellib::ExtractThroughCache(db, stream, index, &cache->index, &cache->buffer, &cache->size, offset,
                                           size, alloc, &cache->damaged);
}

void DropCache(BlockCache* cache, ISzAllocPtr alloc) {
    ISzAlloc_Free(alloc, cache->buffer);
    *cache = kEmptyCache;
}

// Extracts every item of an opened archive through `cache`, which may hold a
// block of it already; `prefix` holds `prefixUnits` units without a
// terminator, and `kept` (when not null) names the destination's directory
// that no item may enter, by that name or by its short name `keptShort`
// (empty when none). Returns the result of the last item that decides it,
// and tells what happened in `outcome`.
SRes ExtractItems(const CSzArEx* db, ILookInStreamPtr stream, const WCHAR* prefix, size_t prefixUnits,
                  const WCHAR* kept, const std::wstring& keptShort, BlockCache* cache, ISzAllocPtr alloc,
                  ExtractOutcome* outcome) {
    SRes res = SZ_OK;
    SkippedItems skipped;

    // The prefix followed by the current item's name; it only grows.
    UInt16* name = NULL;
    size_t nameCapacity = 0;
    ScopeExit freeName([&] { ISzAlloc_Free(alloc, name); });

    for (UInt32 i = 0; i < db->NumFiles; ++i) {
        size_t offset = 0;
        size_t outSizeProcessed = 0;
        const FileItem item = ItemAt(db, i);
        const FileItem* f = &item;
        ASSERT(!f->IsDir);
        // Abort on that report: the caller winds the update back, and the
        // player, who chose to end it, is not told of the items skipped.
        if (outcome->abandoned) return res;

        const size_t nameUnits = SzArEx_GetFileNameUtf16(db, i, NULL);
        if (nameUnits > SIZE_MAX / sizeof(UInt16) - prefixUnits) {
            res = SZ_ERROR_MEM;
            outcome->stopped = true;
            break;
        }
        if (prefixUnits + nameUnits > nameCapacity) {
            ISzAlloc_Free(alloc, name);
            name = NULL;  // the allocator may throw, and the guard frees `name`
            nameCapacity = prefixUnits + nameUnits;
            name = static_cast<UInt16*>(ISzAlloc_Alloc(alloc, nameCapacity * sizeof(UInt16)));
            if (name == NULL) {
                nameCapacity = 0;
                res = SZ_ERROR_MEM;
                outcome->stopped = true;
                break;
            }
        }
        memcpy(name, prefix, prefixUnits * sizeof(UInt16));
        UInt16* const stored = name + prefixUnits;
        SzArEx_GetFileNameUtf16(db, i, stored);

        if (!StaysInsideDestination(stored) || (kept != NULL && EntersKeptDir(stored, kept, keptShort))) {
            // Skipped like an item that fails to decode, and counted as one
            // in the result; the outcome tells the two apart.
            skipped.Add(stored);
            res = SZ_ERROR_ARCHIVE;
            ++outcome->refused;
            continue;
        }

        if (!f->IsDir) {
            res = ReadItem(db, stream, i, cache, &offset, &outSizeProcessed, alloc);
            if (res != SZ_OK) {
                skipped.Add(stored);
                ++outcome->failed;
                continue;
            }
        }

        CreateDirectoriesAlong(name, &outcome->createdDirs);
        const LPCWSTR path = reinterpret_cast<LPCWSTR>(name);
        if (f->IsDir) {
            CreateRecordedDirectory(path, &outcome->createdDirs);
            continue;
        }

        CSzFile out;
        if (!MakeRecorded(&outcome->writtenFiles, std::wstring(path),
                          [&] { return OutFile_OpenW(&out, path) == 0; })) {
            skipped.Add(name);
            ++outcome->failed;
            continue;
        }
        size_t written = outSizeProcessed;
        const WRes writeResult = File_Write(&out, cache->buffer + offset, &written);
        const WRes closeResult = File_Close(&out);
        if (writeResult != 0 || written != outSizeProcessed || closeResult != 0) {
            res = SZ_ERROR_FAIL;
            outcome->stopped = true;
            break;
        }
        if (f->AttribDefined) SetFileAttributesW(path, f->Attrib);
    }

    skipped.Show();
    return res;
}

// Decodes every file item of an opened archive and checks its CRC, one block
// at a time, from the last item to the first; stops at the first that fails.
// When all pass, `cache` is left holding the first block, which an
// extraction reads first; otherwise it is dropped.
SRes TestItems(const CSzArEx* db, ILookInStreamPtr stream, BlockCache* cache, ISzAllocPtr alloc) {
    for (UInt32 i = db->NumFiles; i-- > 0;) {
        if (SzArEx_IsDir(db, i)) continue;
        size_t offset = 0;
        size_t outSizeProcessed = 0;
        const SRes res = ReadItem(db, stream, i, cache, &offset, &outSizeProcessed, alloc);
        if (res != SZ_OK) {
            DropCache(cache, alloc);
            return res;
        }
    }
    return SZ_OK;
}

// Opens the archive at `path` with the reader, hands its database and look
// stream to use(db, stream) and releases everything again, also when `use`
// throws. Returns what `use` returned, or why the archive did not open
// (SZ_ERROR_READ: the file itself).
template <typename Use>
SRes WithOpenArchive(const char* path, ISzAllocPtr alloc, Use use) {
    Byte* const lookBuffer = static_cast<Byte*>(ISzAlloc_Alloc(alloc, kLookBufferSize));
    if (lookBuffer == NULL) return SZ_ERROR_MEM;
    ScopeExit freeLookBuffer([&] { ISzAlloc_Free(alloc, lookBuffer); });
    CFileInStream archiveStream;
    CLookToRead2 lookStream;
    if (!tarnkellib::OpenLookStream(path, &archiveStream, &lookStream, lookBuffer, kLookBufferSize))
        return SZ_ERROR_READ;
    ScopeExit closeArchive([&] { File_Close(&archiveStream.file); });

    CSzArEx db;
    SzArEx_Init(&db);
    ScopeExit freeDb([&] { SzArEx_Free(&db, alloc); });
    SRes res = SzArEx_Open(&db, &lookStream.vt, alloc, alloc);
    if (res == SZ_OK) res = use(&db, &lookStream.vt);
    return res;
}

// An ANSI path from the system's ANSI functions, widened through the code
// page they use, names the same file to the wide ones. Returns the units
// written with the terminator, 0 when it does not convert.
int WidenPath(const char* path, WCHAR (&wide)[MAX_PATH]) {
    return MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, MB_ERR_INVALID_CHARS, path, -1, wide,
                               MAX_PATH);
}

// Extracts the archive through `cache`, which may hold a block of an archive
// tested before; a block that this archive does not have is dropped first.
// The caller frees what the cache holds afterwards.
bool ExtractThrough(BlockCache* cache, const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                    ISzAllocPtr alloc, ExtractOutcome* outcome) {
    ASSERT(ArchivePathname && DestinationDir);
    if (!ArchivePathname || !DestinationDir) return false;
    // The caller's paths come from buffers of MAX_PATH bytes; a longer one is
    // not an install directory, and nothing is written for it.
    ASSERT(strlen(DestinationDir) < MAX_PATH);
    if (strlen(DestinationDir) >= MAX_PATH) return false;

    WCHAR prefix[MAX_PATH];
    const int prefixWithTerminator = WidenPath(DestinationDir, prefix);
    ASSERT(prefixWithTerminator > 0);
    if (prefixWithTerminator <= 0) return false;
    const size_t prefixUnits = static_cast<size_t>(prefixWithTerminator) - 1;
    WCHAR keptName[MAX_PATH];
    const WCHAR* kept = NULL;
    std::wstring keptShort;
    if (KeptDir != NULL) {
        if (WidenPath(KeptDir, keptName) <= 1) return false;
        kept = keptName;
        // The file system opens the directory by its short name too, so an
        // item could name that one instead and still write into it.
        keptShort = ShortNameOf(prefix, kept);
    }

    const SRes res = WithOpenArchive(ArchivePathname, alloc, [&](const CSzArEx* db, ILookInStreamPtr stream) {
        outcome->opened = true;
        if (cache->buffer != NULL &&
            (cache->index >= db->db.NumFolders || SzAr_GetFolderUnpackSize(&db->db, cache->index) != cache->size))
            DropCache(cache, alloc);
        return ExtractItems(db, stream, prefix, prefixUnits, kept, keptShort, cache, alloc, outcome);
    });
    return res == SZ_OK;
}

// The full path that the system makes of a path, as the file functions use
// it: "." parts and the trailing dots and spaces it drops are gone. It is
// held on the caller's stack: a failed update compares paths with these
// when memory may have run out.
struct FullPath {
    WCHAR text[MAX_PATH];
    size_t length;  // 0: the system could make none

    explicit FullPath(const WCHAR* path) {
        const DWORD got = GetFullPathNameW(path, MAX_PATH, text, NULL);
        length = got < MAX_PATH ? got : 0;
        if (length == 0) text[0] = 0;
    }

    // Whether its first `units` units and `other`'s agree, in any letter
    // case, as the file system compares names.
    bool StartsAs(const FullPath& other, size_t units) const {
        return CompareStringOrdinal(text, static_cast<int>(units), other.text, static_cast<int>(units), TRUE) ==
               CSTR_EQUAL;
    }
    bool IsSame(const FullPath& dir) const {
        return dir.length != 0 && length == dir.length && StartsAs(dir, dir.length);
    }
    bool IsInside(const FullPath& dir) const {
        return dir.length != 0 && length > dir.length + 1 && text[dir.length] == '\\' && StartsAs(dir, dir.length);
    }
};

}  // namespace

bool ExtractArchive(const char* ArchivePathname, const char* DestinationDir) {
    return ExtractArchiveWith(ArchivePathname, DestinationDir, &kGeneralAllocator);
}

bool ExtractArchiveWith(const char* ArchivePathname, const char* DestinationDir, const ISzAlloc* alloc) {
    ExtractOutcome outcome;
    TestedArchive archive(alloc);
    return archive.Extract(ArchivePathname, DestinationDir, NULL, &outcome);
}

bool ExtractArchiveKeeping(const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                           ExtractOutcome* outcome) {
    TestedArchive archive;
    return archive.Extract(ArchivePathname, DestinationDir, KeptDir, outcome);
}

bool RemoveCreatedDirectory(const ExtractOutcome& outcome, const char* Path) {
    WCHAR wide[MAX_PATH];
    if (WidenPath(Path, wide) == 0) return false;
    const FullPath dir(wide);
    bool created = false;
    for (const std::wstring& made : outcome.createdDirs)
        if (FullPath(made.c_str()).IsSame(dir)) created = true;
    if (!created) return GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES;

    for (const std::wstring& written : outcome.writtenFiles) {
        const FullPath full(written.c_str());
        if (!full.IsInside(dir)) continue;
        // The extraction may have made it read-only, and a read-only file
        // is not deleted.
        const DWORD attributes = GetFileAttributesW(full.text);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
            SetFileAttributesW(full.text, attributes & ~FILE_ATTRIBUTE_READONLY);
        DeleteFileW(full.text);
    }
    // A directory goes once it is empty, so the deepest go first. Each was
    // created after the directory it lies in: the last created first is
    // that order, and needs no list of its own.
    for (auto made = outcome.createdDirs.rbegin(); made != outcome.createdDirs.rend(); ++made) {
        const FullPath full(made->c_str());
        if (full.IsInside(dir)) RemoveDirectoryW(full.text);
    }
    RemoveDirectoryW(dir.text);
    return GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES;
}

bool ReadArchiveSize(const char* ArchivePathname, uint64_t* unpackedBytes) {
    *unpackedBytes = 0;
    return WithOpenArchive(ArchivePathname, &kGeneralAllocator, [&](const CSzArEx* db, ILookInStreamPtr) {
               // Sizes come from the archive: a sum that would wrap stays at
               // the largest number instead.
               for (UInt32 i = 0; i < db->NumFiles; ++i) {
                   const uint64_t size = SzArEx_GetFileSize(db, i);
                   *unpackedBytes = size > UINT64_MAX - *unpackedBytes ? UINT64_MAX : *unpackedBytes + size;
               }
               return SZ_OK;
           }) == SZ_OK;
}

bool TestArchive(const char* ArchivePathname) {
    TestedArchive archive;
    return archive.Test(ArchivePathname);
}

TestedArchive::TestedArchive(const ISzAlloc* alloc)
    : alloc_(alloc != NULL ? alloc : &kGeneralAllocator), cache_(kEmptyCache) {}

TestedArchive::~TestedArchive() { Forget(); }

bool TestedArchive::Test(const char* ArchivePathname) {
    Forget();
    const SRes res = WithOpenArchive(ArchivePathname, alloc_, [&](const CSzArEx* db, ILookInStreamPtr stream) {
        return TestItems(db, stream, &cache_, alloc_);
    });
    if (res != SZ_OK) Forget();
    return res == SZ_OK;
}

bool TestedArchive::Extract(const char* ArchivePathname, const char* DestinationDir, const char* KeptDir,
                            ExtractOutcome* outcome) {
    *outcome = ExtractOutcome();
    BlockCache cache = cache_;
    cache_ = kEmptyCache;
    ScopeExit dropCache([&] { DropCache(&cache, alloc_); });
    return ExtractThrough(&cache, ArchivePathname, DestinationDir, KeptDir, alloc_, outcome);
}

void TestedArchive::Forget() { DropCache(&cache_, alloc_); }
