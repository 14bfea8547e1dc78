#include "tarnkellib/misc/packages.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

#include "7zCrc.h"
#include "tarnkellib/misc/archivereader.h"
#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/prof.h"

namespace tarnkellib {

// The SDK keeps block sizes in size_t; the package keeps them in 32 bits and
// hands its fields to the SDK as they are.
static_assert(std::is_same<size_t, uint32_t>::value, "a package's block cache is the SDK's");

std::vector<package*> Packages;
std::vector<package_entry*> PackageEntries;

namespace {

const uint32_t kNoBlock = 0xFFFFFFFF;
const uint32_t kDirectoryIndex = 0xFFFFFFFF;

void* AllocateForReader(ISzAllocPtr, size_t size) { return ::operator new(size); }
void FreeForReader(ISzAllocPtr, void* address) { ::operator delete(address); }

// What is used of an item's record; the SDK keeps its flags in bit arrays,
// and the anti flag not at all.
struct ItemFlags {
    bool IsDir;
    bool IsAnti;
};

bool ByName(const package_entry* a, const package_entry* b) { return _stricmp(a->Filename, b->Filename) < 0; }

// The entries' names in the order of PackageEntries. The search compares
// these, so that it reads no entry but the one it finds: an entry of its own
// is one more place in memory for each step of the search.
std::vector<const char*> EntryNames;

void IndexEntryNames() {
    EntryNames.resize(PackageEntries.size());
    for (size_t i = 0; i < PackageEntries.size(); ++i) EntryNames[i] = PackageEntries[i]->Filename;
}

int SearchNames(int lb, int ub, const char* name, int n) {
    if (ub < lb) return -1;
    ASSERT((lb < n) && (ub < n));
    const int m = lb + (ub - lb) / 2;
    ASSERT((m >= 0) && (m < n));
    if (lb < 0 || ub >= n) return -1;
    const int order = _stricmp(EntryNames[m], name);
    if (order > 0) return SearchNames(lb, m - 1, name, n);
    if (order < 0) return SearchNames(m + 1, ub, name, n);
    return m;
}

}  // namespace

ISzAlloc PackageAllocator = {AllocateForReader, FreeForReader};

// Besides what a new package holds, the archive file is marked closed and the
// database empty, so that a package whose Init failed (or never ran) is
// deleted like any other.
package::package()
    : Filenames(NULL),
      blockIndex(kNoBlock),
      outBuffer(NULL),
      outBufferSize(0),
      CurrentExtracted(NULL),
      blockDamaged(false) {
    File_Construct(&ArchiveStream.file);
    SzArEx_Init(&db);
    EmptyData[0] = 0;
}

package::~package() {
    // One pass that keeps the order of the other packages' entries.
    size_t kept = 0;
    for (size_t i = 0; i < PackageEntries.size(); ++i) {
        package_entry* e = PackageEntries[i];
        if (e->Owner == this)
            delete e;
        else
            PackageEntries[kept++] = e;
    }
    PackageEntries.resize(kept);
    IndexEntryNames();
    delete[] Filenames;
    ISzAlloc_Free(&PackageAllocator, outBuffer);
    SzArEx_Free(&db, &PackageAllocator);
    File_Close(&ArchiveStream.file);
}

uint32_t package::Init(const char* path) {
    ASSERT(path && !CurrentExtracted && !outBuffer);
    if (!path || CurrentExtracted || outBuffer) return 0;
    // A package is set up once; a second Init would lose the open archive.
    ASSERT(!Filenames && ArchiveStream.file.handle == INVALID_HANDLE_VALUE);
    if (Filenames || ArchiveStream.file.handle != INVALID_HANDLE_VALUE) return 0;
    Name = path;

    if (!OpenLookStream(path, &ArchiveStream, &LookStream, LookBuffer, sizeof LookBuffer)) return 0;
    CrcGenerateTable();
    SzArEx_Init(&db);
    UInt64 forged = 0;
    const SRes opened = OpenArchive(&db, &LookStream.vt, &PackageAllocator, &forged);
    // A size beyond what the archive can hold was forged or damaged; memory
    // is not asked for it.
    if (forged != 0)
        ASSERT_MESSAGE(0, "tarnkellib::package::Init", "\"%s\" declares more than it can hold: %" PRIu64 " bytes", path,
                       forged);
    if (opened != SZ_OK) return 0;
    const std::vector<bool> anti = FindAntiItems(&db, &LookStream.vt, &PackageAllocator);

    size_t namesSize = 0;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        if (anti[i]) continue;
        namesSize += SzArEx_GetFileNameUtf16(&db, i, NULL);
        if (SzArEx_IsDir(&db, i)) ++namesSize;
    }
    // The names' lengths come from tables that the reader has checked
    // against the header describing them: no larger than the header allows.
    Filenames = new char[namesSize];
    ASSERT(Filenames);
    char* p = Filenames;

    std::vector<UInt16> wide;
    wide.reserve(512);
    // Room for every entry first: an entry is in the directory as soon as it
    // is made, so that the destructor finds it whatever happens next.
    PackageEntries.reserve(PackageEntries.size() + db.NumFiles);

    uint32_t count = 0;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        const ItemFlags item = {SzArEx_IsDir(&db, i), anti[i]};
        const ItemFlags* f = &item;
        if (f->IsAnti) continue;

        package_entry* e = new package_entry();
        ASSERT(e);
        PackageEntries.push_back(e);
        e->Owner = this;
        e->Index = f->IsDir ? kDirectoryIndex : i;
        e->Filename = p;

        const size_t len = SzArEx_GetFileNameUtf16(&db, i, NULL);
        wide.resize(len);
        SzArEx_GetFileNameUtf16(&db, i, wide.data());
        const size_t kNoSeparator = static_cast<size_t>(-1);
        size_t lastsep = kNoSeparator;
        for (size_t k = 0; k < len; ++k) {
            const UInt16 unit = wide[k];
            if (unit > 255) {
                ASSERT_MESSAGE(0, "tarnkellib::package::Init", "wide char found: %lc (0x%04x)", unit, unit);
                *p++ = '_';
            } else if (unit == '\\' || unit == '/') {
                *p++ = '/';
                lastsep = k;
            } else {
                *p++ = static_cast<char>(unit);
            }
        }
        ASSERT(p > e->Filename);

        if (f->IsDir) {
            // The byte counted for it in the first pass takes the '/'.
            const bool endsInSeparator = len >= 2 && p[-2] == '/';
            if (!endsInSeparator) {
                p[-1] = '/';
                *p++ = 0;
            }
        } else {
            if (lastsep != kNoSeparator) ASSERT(lastsep < len);
            e->Basename = lastsep != kNoSeparator ? e->Filename + lastsep + 1 : e->Filename;
        }
        e->Hash = NameHash(e->Filename);
        ++count;
    }
    return count;
}

uint8_t* package::Extract(uint32_t Index, uint32_t* size) {
    ASSERT(!CurrentExtracted);
    // Another extraction could replace the block the held file lies in.
    if (CurrentExtracted) return NULL;
    // The reader keeps the item count in the database itself now.
    ASSERT_AS(Index < db.NumFiles, "Index < db.db.NumFiles");
    if (Index >= db.NumFiles) return NULL;
    const ItemFlags item = {SzArEx_IsDir(&db, Index), false};
    const ItemFlags* f = &item;
    ASSERT(!f->IsDir);
    if (f->IsDir) return NULL;

    size_t offset = 0;
    size_t fileSize = 0;
    const SRes res = ExtractThroughCache(&db, &LookStream.vt, Index, &blockIndex, &outBuffer, &outBufferSize, &offset,
                                         &fileSize, &PackageAllocator, &blockDamaged);
    ASSERT(res == SZ_OK);
    if (res != SZ_OK) return NULL;
    if (size) *size = static_cast<uint32_t>(fileSize);
    CurrentExtracted = fileSize == 0 ? EmptyData : outBuffer + offset;
    return CurrentExtracted;
}

void package::Release(uint8_t* p) {
    ASSERT(p == CurrentExtracted);
    // A pointer this package does not hold releases nothing: the one it
    // holds is still in use.
    if (p != CurrentExtracted || p == NULL) return;
    if (p != EmptyData) ASSERT((CurrentExtracted - outBuffer) < (int)outBufferSize);
    CurrentExtracted = NULL;
}

bool RegisterPackage(const char* filename) {
    ASSERT(filename);
    if (!filename) return false;
    // Owned here until registered: a package that fails, or whose set-up
    // runs out of memory, takes its entries with it.
    std::unique_ptr<package> p(new package);
    ASSERT(p);
    LogPrintf(0, "Registering package: \"%s\"...\n", filename);
    const uint32_t count = p->Init(filename);
    if (count == 0) {
        LogPrintf(0, "...failed!\n");
        return false;
    }
    Packages.push_back(p.get());
    p.release();
    std::sort(PackageEntries.begin(), PackageEntries.end(), ByName);
    IndexEntryNames();
    LogPrintf(0, "...%d entries, done.\n", count);
    return true;
}

package_entry* FindPackageEntry(const char* name) {
    static Prof_Zone zone = {"tarnkellib::FindPackageEntry"};
    static Prof_Node* cache = &Prof_empty_node;
    Prof_ZoneScope scope(&zone, &cache);
    ASSERT(name);
    if (!name) return NULL;
    const int n = static_cast<int>(PackageEntries.size());
    // Made again when memory ran out while it was being made.
    if (EntryNames.size() != PackageEntries.size()) IndexEntryNames();
    const int m = SearchNames(0, n - 1, name, n);
    return m >= 0 ? PackageEntries[m] : NULL;
}

uint32_t NameHash(const char* name) {
    if (!name) return 0;
    uint32_t hash = 0x811C9DC5;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        hash *= 16777619;
        hash ^= static_cast<uint32_t>(tolower(*c));
    }
    return hash;
}

void UnregisterPackages() {
    for (package* p : Packages) delete p;
    Packages.clear();
}

}  // namespace tarnkellib
