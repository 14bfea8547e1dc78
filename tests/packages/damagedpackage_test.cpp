// Packages damaged on the way or forged: a solid block that fails to decode,
// a decode that runs out of memory, and sizes declared beyond what a package
// can hold.
#include <windows.h>

#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "7zCrc.h"
#include "archivebuilder.h"
#include "packagetest.h"
#include "responder.h"

using namespace tarnkellib;
using namespace testsupport;
using packagetest::Fixture;
using packagetest::FolderSize;
using packagetest::ReaderMemory;
using packagetest::Text;

namespace {

const uint32_t kDirectory = 0xFFFFFFFF;
const uint32_t kNoBlock = 0xFFFFFFFF;

class DamagedPackageTest : public packagetest::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeWorkDir("damagedpackage", true));
    }
};

// The file of a package's fixture, read whole.
std::string FixtureText(const std::string& name) {
    std::string text;
    EXPECT_TRUE(ReadFileBytes(Fixture(name.c_str()), &text)) << name;
    return text;
}

// Each package holds one solid block of 60 text files, with one byte of its
// packed data flipped; Debian's 7-Zip, a reader independent of ours, named
// the files it finds bad in it.
TEST_F(DamagedPackageTest, IntactFilesOfADamagedBlockLoadAndTheOthersFail) {
    const char* const packages[] = {
        "damaged-LZMA2-60.7z", "damaged-LZMA-60.7z", "damaged-PPMd-60.7z",
        "damaged-BCJ-60.7z",   "damaged-LZMA2-5.7z", "damaged-LZMA2-95.7z",
    };
    for (const char* name : packages) {
        SCOPED_TRACE(name);
        std::set<std::string> bad;
        std::istringstream lines(FixtureText(std::string(name) + ".bad"));
        for (std::string line; std::getline(lines, line);) bad.insert(line);
        ASSERT_FALSE(bad.empty()) << "the damage shows";

        ASSERT_TRUE(RegisterPackage(Fixture(name).c_str()));
        package* p = Packages[0];
        ASSERT_EQ(1u, p->db.db.NumFolders);
        std::vector<const package_entry*> files;
        for (const package_entry* e : PackageEntries)
            if (e->Index != kDirectory) files.push_back(e);
        ASSERT_EQ(60u, files.size());
        std::sort(files.begin(), files.end(),
                  [](const package_entry* a, const package_entry* b) { return a->Index < b->Index; });

        ReaderMemory memory(FolderSize(p, 0), 0);
        // In the archive's order and then backwards: what a file gives does
        // not depend on what was asked before it.
        size_t loaded = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (const package_entry* e : files) {
                uint32_t size = 0;
                uint8_t* data = LoadFile(e->Filename, &size);
                const std::vector<std::string> reports = TakeReports();
                if (bad.count(e->Filename)) {
                    EXPECT_TRUE(data == NULL) << e->Filename << " is damaged";
                    EXPECT_EQ(1u, reports.size()) << e->Filename;
                    if (!reports.empty()) {
                        EXPECT_EQ(0u, reports[0].find(ReportOf("res == SZ_OK"))) << reports[0];
                    }
                } else {
                    EXPECT_TRUE(FixtureText(std::string("originals/") + e->Filename) == Text(data, size))
                        << e->Filename << " is not as it was";
                    EXPECT_TRUE(reports.empty()) << e->Filename;
                    ++loaded;
                }
                if (data) ReleaseFile(data);
            }
            std::reverse(files.begin(), files.end());
        }
        EXPECT_EQ(2 * (files.size() - bad.size()), loaded);
        EXPECT_EQ(1, ReaderMemory::count) << "decodes of the block";
        UnregisterPackages();
    }
}

TEST_F(DamagedPackageTest, DecodeThatRunsOutOfMemoryLeavesNoBlockCached) {
    // Blocks without CRCs: nothing but the cache says whether what they hold
    // was decoded.
    ArchiveBuilder b;
    b.Block(ArchiveBuilder::kLzmaEndingEarly)
        .File(L"a.txt", std::string(300, 'a') + " decoded")
        .NoCrc()
        .Block(ArchiveBuilder::kLzmaEndingEarly)
        .File(L"b.txt", "b decoded")
        .NoCrc();
    ReaderMemory memory(0, 0);
    ASSERT_TRUE(RegisterBytes("nocrc.7z", b.Bytes()));
    package* p = Packages[0];
    ReaderMemory::watched = FolderSize(p, 0);

    uint32_t size = 0;
    uint8_t* data = LoadFile("b.txt", &size);
    EXPECT_EQ("b decoded", Text(data, size));
    ReleaseFile(data);
    const long held = ReaderMemory::held;
    // The decoder's own tables, asked for after the block's buffer, are not
    // to be had.
    ReaderMemory::failAfterWatched = true;
    EXPECT_THROW(LoadFile("a.txt", &size), std::bad_alloc);
    EXPECT_EQ(held - 1, ReaderMemory::held) << "b's block given back, and nothing of a's kept";
    EXPECT_EQ(kNoBlock, p->blockIndex);
    EXPECT_EQ(NULL, p->CurrentExtracted);

    ReaderMemory::failAfterWatched = false;
    data = LoadFile("a.txt", &size);
    EXPECT_EQ(std::string(300, 'a') + " decoded", Text(data, size));
    ReleaseFile(data);
    EXPECT_EQ(2, ReaderMemory::count) << "decoded anew after the decode that did not end";
    UnregisterPackages();
    EXPECT_EQ(0, ReaderMemory::held) << "blocks left behind";
    EXPECT_TRUE(TakeReports().empty());
}

// Bytes of an archive written by hand.
std::string Bytes(std::initializer_list<unsigned> bytes) {
    std::string s;
    for (unsigned b : bytes) s += static_cast<char>(b);
    return s;
}

std::string Le(uint64_t v, int size) {
    std::string s;
    for (int i = 0; i < size; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// The header's variable-length number: the high bits of the first byte say
// how many little-endian bytes follow.
std::string Number(uint64_t v) {
    int extra = 0;
    while (extra < 8 && v >= (static_cast<uint64_t>(1) << (7 * (extra + 1)))) ++extra;
    const unsigned marks = 0xFF00u >> extra;
    const unsigned high = extra < 8 ? static_cast<unsigned>(v >> (8 * extra)) : 0;
    return Bytes({(marks | high) & 0xFF}) + Le(v, extra);
}

// `packed` bytes followed by `header`, behind a start header that names them.
std::string Archive(const std::string& packed, const std::string& header) {
    const std::string next = Le(packed.size(), 8) + Le(header.size(), 8) + Le(CrcCalc(header.data(), header.size()), 4);
    return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + Le(CrcCalc(next.data(), next.size()), 4) + next + packed +
           header;
}

// Streams information: one block of one `coder`, its output declared as
// `declared` bytes, from `packed` bytes at the start.
std::string Streams(uint64_t packed, const std::string& coder, uint64_t declared) {
    return Bytes({0x06, 0x00, 0x01, 0x09}) + Number(packed) + Bytes({0x00, 0x07, 0x0B, 0x01, 0x00, 0x01}) + coder +
           Bytes({0x0C}) + Number(declared) + Bytes({0x00, 0x00});
}

// Files information: `count` files, of which only the first is named, big.
std::string Files(uint64_t count) {
    return Bytes({0x05}) + Number(count) + Bytes({0x11, 0x09, 0x00, 'b', 0, 'i', 0, 'g', 0, 0, 0, 0x00});
}

const std::string kCopy = Bytes({0x01, 0x00});
const std::string kLzma = Bytes({0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x01, 0x00});
std::string Ppmd(uint32_t modelSize) { return Bytes({0x23, 0x03, 0x04, 0x01, 0x05, 0x06}) + Le(modelSize, 4); }

std::string Header(const std::string& streams, const std::string& files) {
    return Bytes({0x01, 0x04}) + streams + files + Bytes({0x00});
}

TEST_F(DamagedPackageTest, SizesBeyondWhatAPackageHoldsAreRefusedWithAReport) {
    const uint64_t kGiB = static_cast<uint64_t>(1) << 30;
    const uint64_t kMany = static_cast<uint64_t>(1) << 27;
    struct Case {
        const char* what;
        std::string archive;
        bool registers;  // and then the file fails to load
    };
    const Case cases[] = {
        {"a file of 1 GiB from one stored byte", Archive("x", Header(Streams(1, kCopy, kGiB), Files(1))), true},
        {"a file of 1 GiB from five LZMA bytes", Archive(std::string(5, '\0'), Header(Streams(5, kLzma, kGiB), Files(1))),
         true},
        {"a PPMd model of 3.75 GiB", Archive(std::string(5, '\0'), Header(Streams(5, Ppmd(0xF0000000), 5), Files(1))),
         true},
        {"a packed header of 1 GiB from eight bytes",
         Archive(std::string(8, 'h'), Bytes({0x17}) + Streams(8, kCopy, kGiB)), false},
        {"2^27 files", Archive("x", Header(Streams(1, kCopy, 1), Files(kMany))), false},
        {"2^27 packed streams", Archive("x", Bytes({0x01, 0x04, 0x06, 0x00}) + Number(kMany) + Bytes({0x09, 0x01, 0x00})),
         false},
        {"2^27 blocks", Archive("x", Bytes({0x01, 0x04, 0x07, 0x0B}) + Number(kMany) + Bytes({0x00, 0x01})), false},
    };
    // As on a machine with less memory to give: no single ask gets more
    // than 64 MiB, and a larger one raises std::bad_alloc.
    ReaderMemory memory(0, 0, 64 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.archive.size(), 200u);
        bool registered = false;
        EXPECT_NO_THROW(registered = RegisterBytes("forged.7z", c.archive));
        EXPECT_EQ(c.registers, registered);
        std::vector<std::string> reports = TakeReports();
        if (registered) {
            EXPECT_TRUE(reports.empty()) << reports[0];
            uint8_t* data = reinterpret_cast<uint8_t*>(1);
            EXPECT_NO_THROW(data = LoadFile("big", NULL));
            EXPECT_TRUE(data == NULL);
            reports = TakeReports();
            EXPECT_EQ(1u, reports.size());
            if (!reports.empty()) {
                EXPECT_EQ(0u, reports[0].find(ReportOf("res == SZ_OK"))) << reports[0];
            }
        } else {
            EXPECT_EQ(1u, reports.size());
            if (!reports.empty()) {
                EXPECT_EQ(0u, reports[0].find("assert 0, \"\"")) << reports[0];
                EXPECT_NE(std::string::npos, reports[0].find("forged.7z\" declares more than it can hold: "))
                    << reports[0];
            }
        }
        UnregisterPackages();
        EXPECT_EQ(0, ReaderMemory::held) << "blocks left behind";
        EXPECT_TRUE(DeleteFileA((dir_ + "forged.7z").c_str())) << "the package's file is left open";
    }
}

}  // namespace
