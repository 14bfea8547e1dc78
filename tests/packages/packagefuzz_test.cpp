// Damaged packages, a few thousand of them: copies of small real packages
// (two of them with a solid block damaged already), bit-flipped or cut, each
// registered, loaded file by file and listed. The reader's memory has a guard
// page right behind every block, so a read past a block faults at once.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "7zCrc.h"
#include "CpuArch.h"
#include "packagetest.h"
#include "responder.h"

using namespace tarnkellib;
using namespace testsupport;
using packagetest::Fixture;

namespace {

const size_t kPage = 4096;
// A damaged size may ask for far more than the package holds; above this
// the reader gets what the global allocation gives when memory runs out.
const size_t kLargestBlock = 16 << 20;

// Each block ends where a page without access begins (up to 7 bytes before
// it, for the 8-byte alignment the reader may expect).
void* AllocateGuarded(ISzAllocPtr, size_t size) {
    if (size > kLargestBlock) throw std::bad_alloc();
    const size_t pages = (size + kPage - 1) / kPage;
    char* base = static_cast<char*>(VirtualAlloc(NULL, (pages + 1) * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (base == NULL) throw std::bad_alloc();
    if (pages != 0 && VirtualAlloc(base, pages * kPage, MEM_COMMIT, PAGE_READWRITE) == NULL) {
        VirtualFree(base, 0, MEM_RELEASE);
        throw std::bad_alloc();
    }
    return base + ((pages * kPage - size) & ~static_cast<size_t>(7));
}

void FreeGuarded(ISzAllocPtr, void* address) {
    if (address != NULL)
        VirtualFree(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(kPage - 1)), 0, MEM_RELEASE);
}

// The start header's CRCs made right again, so that a flipped bit reaches
// the parsers instead of the checksums.
void FixCrcs(std::string& archive) {
    if (archive.size() < k7zStartHeaderSize) return;
    Byte* bytes = reinterpret_cast<Byte*>(&archive[0]);
    const UInt64 offset = GetUi64(bytes + 12);
    const UInt64 size = GetUi64(bytes + 20);
    if (offset <= archive.size() && size <= archive.size() - k7zStartHeaderSize - offset) {
        const UInt32 crc = CrcCalc(bytes + k7zStartHeaderSize + offset, static_cast<size_t>(size));
        SetUi32(bytes + 28, crc);
    }
    SetUi32(bytes + 8, CrcCalc(bytes + 12, 20));
}

struct Tally {
    int registered = 0;
    int loaded = 0;
    int listed = 0;
    int exhausted = 0;
    unsigned checksum = 0;  // of every byte loaded, so that each is read
    std::map<std::string, int> reports;  // by expression
};

// Registers the package at `path`, loads each of its files and lists each
// of its directories.
void Exercise(const std::string& path, Tally* tally) {
    try {
        if (!RegisterPackage(path.c_str())) return;
        ++tally->registered;
        const std::vector<package_entry*> entries = PackageEntries;
        for (const package_entry* e : entries) {
            if (e->Index == 0xFFFFFFFF) {
                if (strlen(e->Filename) > 200) continue;
                directory_iterator* it = OpenDirectory(e->Filename, NULL);
                if (!it) continue;
                directory_entry entry;
                while (NextDirectoryEntry(it, &entry)) ++tally->listed;
                CloseDirectory(it);
                continue;
            }
            uint32_t size = 0;
            uint8_t* data = LoadFile(e->Filename, &size);
            if (!data) continue;
            ++tally->loaded;
            for (uint32_t i = 0; i < size; ++i) tally->checksum += data[i];
            ReleaseFile(data);
        }
    } catch (const std::bad_alloc&) {
        ++tally->exhausted;
    }
    UnregisterPackages();
}

class PackageFuzzTest : public packagetest::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeWorkDir("packagefuzz", true));
        saved_ = PackageAllocator;
        PackageAllocator.Alloc = AllocateGuarded;
        PackageAllocator.Free = FreeGuarded;
    }

    void TearDown() override {
        PackageTest::TearDown();
        PackageAllocator = saved_;
    }

    ISzAlloc saved_;
};

TEST_F(PackageFuzzTest, DamagedCopiesOfRealPackages) {
    std::vector<std::string> originals;
    for (const char* name : {"tree-plain.7z", "tree.7z", "anti-plain.7z", "anti.7z", "second.7z", "damaged-LZMA2-60.7z",
                             "damaged-PPMd-60.7z"}) {
        std::string bytes;
        ASSERT_TRUE(ReadFileBytes(Fixture(name), &bytes)) << name;
        originals.push_back(bytes);
    }
    const std::string path = dir_ + "fuzz.7z";
    Tally tally;
    const int kCopies = 3000;
    const bool finished = RunOnThread(
        [&] {
            std::mt19937 random(20261212);
            for (int n = 0; n < kCopies; ++n) {
                std::string copy = originals[n % originals.size()];
                const unsigned kind = random() % 4;
                if (kind == 2) {
                    copy.resize(random() % copy.size());
                } else {
                    // Kind 1 flips bits in the header only, where the parsers read.
                    size_t from = 0;
                    if (kind == 1 && copy.size() > k7zStartHeaderSize)
                        from = k7zStartHeaderSize + static_cast<size_t>(GetUi64(&copy[12]));
                    if (from >= copy.size()) from = 0;
                    for (unsigned flips = 1 + random() % 3; flips > 0; --flips)
                        copy[from + random() % (copy.size() - from)] ^= static_cast<char>(1u << (random() % 8));
                    if (kind != 3) FixCrcs(copy);
                }
                if (!WriteFileBytes(path, copy)) return;
                Exercise(path, &tally);
                for (const std::string& r : TakeReports()) {
                    const size_t end = r.find(", ");
                    ++tally.reports[r.substr(7, end == std::string::npos ? std::string::npos : end - 7)];
                }
            }
        },
        90000);
    ASSERT_TRUE(finished) << "a damaged package hung";

    // What a damaged package may be reported for: names the 8-bit names
    // cannot hold, and files that fail to decode. Anything else is a check
    // of the code's own invariants failing.
    for (const auto& r : tally.reports)
        EXPECT_TRUE(r.first == "0" || r.first == "res == SZ_OK") << r.first << " reported " << r.second << " times";
    // The copies reached past registration into loading and listing.
    EXPECT_GT(tally.registered, kCopies / 10);
    EXPECT_GT(tally.loaded, kCopies / 10);
    EXPECT_GT(tally.listed, 0);
    EXPECT_GT(tally.reports["res == SZ_OK"], 0);
    printf("%d registered, %d files loaded, %d entries listed, %d out of memory\n", tally.registered, tally.loaded,
           tally.listed, tally.exhausted);
}

}  // namespace
