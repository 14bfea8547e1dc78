/*
 * Tests the package registry against 7z archives, whether registered from fixture files or from
 * bytes an ArchiveBuilder makes. It checks the sorted PackageEntries list (names, basenames,
 * hashes, item indexes), case-blind lookup through FindPackageEntry, and extraction through each
 * entry's owning package. Extract hands out one buffer at a time, and Release must give it back
 * before that package extracts another file. Decoded blocks are cached, so files of one solid
 * block cost one decode. ReaderMemory swaps the package allocator to count block-sized allocations
 * or make them throw, and TakeReports collects assertion reports so each test can require none or
 * exactly the expected ones.
 */
#include <windows.h>

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "archivebuilder.h"
#include "packagetest.h"
#include "responder.h"
#include "tarnkellib/misc/prof_internal.h"

using namespace tarnkellib;
using namespace testsupport;
using packagetest::Fixture;
using packagetest::FolderSize;
using packagetest::ReaderMemory;
using packagetest::Text;

namespace {

// Index that a directory entry carries in place of an item of its archive database.
const uint32_t kDirectory = 0xFFFFFFFF;

// One expected row of PackageEntries; a NULL basename makes ExpectEntries check the directory form
// of the entry instead of the file form.
struct ExpectedEntry {
    const char* filename;
    const char* basename;  // NULL for a directory
};

// The entries as registered, in the directory's order.
void ExpectEntries(const std::vector<ExpectedEntry>& expected) {
    // The sizes must match first, because the loop indexes PackageEntries by the expected
    // positions.
    ASSERT_EQ(expected.size(), PackageEntries.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const package_entry* e = PackageEntries[i];
        SCOPED_TRACE(expected[i].filename);
        EXPECT_STREQ(expected[i].filename, e->Filename);
        // The stored hash must equal NameHash of the stored name, so a query hashed the same way
        // can match it.
        EXPECT_EQ(NameHash(e->Filename), e->Hash);
        EXPECT_EQ(0, e->SeenOnDisk);
        ASSERT_TRUE(e->Owner != NULL);
        if (expected[i].basename == NULL) {
            EXPECT_TRUE(e->Basename == NULL);
            EXPECT_EQ(kDirectory, e->Index);
        } else {
            ASSERT_TRUE(e->Basename != NULL);
            EXPECT_STREQ(expected[i].basename, e->Basename);
            // Basename must point into the Filename string, at or after its start, rather than at
            // a separate copy.
            EXPECT_GE(e->Basename, e->Filename);
            // A file's Index must be a real, non-directory item of its owner's database, or
            // Extract on it would be refused.
            EXPECT_LT(e->Index, e->Owner->db.NumFiles);
            EXPECT_FALSE(SzArEx_IsDir(&e->Owner->db, e->Index));
        }
    }
}

class PackagesTest : public packagetest::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        // With enter false the current directory stays as it was; dir_ only gives the test a place
        // to write packages of its own.
        ASSERT_NO_FATAL_FAILURE(MakeWorkDir("packages", false));
    }

    // The entry of a registered file, and its package.
    static package_entry* Entry(const char* name) {
        package_entry* e = FindPackageEntry(name);
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a void function and this
        // one returns the entry.
        EXPECT_TRUE(e != NULL) << name;
        return e;
    }

    // Extracts a registered file through its package.
    static std::string ExtractText(const char* name) {
        package_entry* e = Entry(name);
        if (!e) return "<no entry>";
        uint32_t size = 0xDEAD;
        uint8_t* data = e->Owner->Extract(e->Index, &size);
        // Text ignores size when data is NULL, so a failed extraction reads as "<null>".
        std::string text = Text(data, size);
        // The package holds one extracted file at a time, so without this release the test's next
        // Extract on that package would be refused.
        if (data) e->Owner->Release(data);
        return text;
    }
};

TEST_F(PackagesTest, EntriesHaveNamesBasenamesAndIndexes) {
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    ASSERT_EQ(1u, Packages.size());
    EXPECT_EQ(Fixture("tree.7z"), Packages[0]->Name);
    // The order is case-blind and by full path; "none.dat" is an empty file and "Other.TXT" keeps
    // its stored case.
    ExpectEntries({
        {"data/", NULL},
        {"data/empty/", NULL},
        {"data/maps/", NULL},
        {"data/maps/a.txt", "a.txt"},
        {"data/maps/b.txt", "b.txt"},
        {"data/maps/c.txt", "c.txt"},
        {"data/none.dat", "none.dat"},
        {"data/Other.TXT", "Other.TXT"},
        {"root.txt", "root.txt"},
    });
    EXPECT_EQ("alpha\n", ExtractText("data/maps/a.txt"));
    EXPECT_EQ("root file\n", ExtractText("root.txt"));
    EXPECT_TRUE(TakeReports().empty());
}

// The builder stores a backslashed path, a name with a character above 0xFF, a Latin-1 character,
// and directories with and without a trailing slash.
TEST_F(PackagesTest, StoredNamesAreConvertedUnitByUnit) {
    ArchiveBuilder b;
    b.Block()
        .File(L"dir\\sub\\x.txt", "x")
        .File(L"\u4e2d.txt", "y")
        .File(L"caf\u00e9.txt", "z")
        .File(L"top", "t")
        .Dir(L"dir\\sub")
        .Dir(L"slashed/");
    ASSERT_TRUE(RegisterBytes("names.7z", b.Bytes()));
    // Backslashes become slashes and directories end in one slash. 0x4e2d becomes '_' with a
    // report, and é becomes the single byte 0xE9. No "dir/" entry appears, because no item was
    // stored for it.
    ExpectEntries({
        {"_.txt", "_.txt"},
        {"caf\xE9.txt", "caf\xE9.txt"},
        {"dir/sub/", NULL},
        {"dir/sub/x.txt", "x.txt"},
        {"slashed/", NULL},
        {"top", "top"},
    });
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find("assert 0, \"wide char found: ")) << reports[0];
    EXPECT_NE(std::string::npos, reports[0].find("(0x4e2d)\"")) << reports[0];
    // The file stored under the wide name is still reached under its converted name.
    EXPECT_EQ("y", ExtractText("_.txt"));
}

TEST_F(PackagesTest, AntiItemsMakeNoEntries) {
    for (const char* name : {"anti.7z", "anti-plain.7z"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(RegisterPackage(Fixture(name).c_str()));
        ExpectEntries({{"new.txt", "new.txt"}});
        EXPECT_EQ("new\n", ExtractText("new.txt"));
        // Each fixture is unregistered before the next, so both are checked against a fresh
        // registry.
        UnregisterPackages();
    }
    EXPECT_FALSE(RegisterPackage(Fixture("antionly.7z").c_str())) << "nothing but anti-items";
    EXPECT_TRUE(Packages.empty());
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PackagesTest, WhatIsNoPackageIsRefusedAndLeftClosed) {
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    const std::vector<package_entry*> before = PackageEntries;

    std::string tree;
    ASSERT_TRUE(ReadFileBytes(Fixture("tree.7z"), &tree));
    std::string antiOnly;
    ASSERT_TRUE(ReadFileBytes(Fixture("antionly.7z"), &antiOnly));
    std::string notArchive;
    ASSERT_TRUE(ReadFileBytes(Fixture("notarchive.7z"), &notArchive));
    std::string flipped = tree;
    flipped[flipped.size() - 20] ^= 0x10;  // in the packed header, under its CRC
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case must be refused while the registry keeps only tree.7z and its entries. A 7z start
    // header is 32 bytes, so the cuts fall before it, right at its end, and inside the data after
    // it.
    const Case cases[] = {
        {"no bytes", ""},
        {"a signature only", tree.substr(0, 6)},
        {"a start header cut", tree.substr(0, 31)},
        {"a start header alone", tree.substr(0, 32)},
        {"cut in the packed data", tree.substr(0, 60)},
        {"cut by one byte", tree.substr(0, tree.size() - 1)},
        {"a damaged header", flipped},
        {"a text file", notArchive},
        {"no items", ArchiveBuilder().Bytes()},
        {"nothing but anti-items", antiOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "bad.7z";
        ASSERT_TRUE(WriteFileBytes(path, c.bytes));
        EXPECT_FALSE(RegisterPackage(path.c_str()));
        EXPECT_EQ(1u, Packages.size());
        EXPECT_EQ(before, PackageEntries);
        // DeleteFileA serves as the check, per the message, that the refused package's file was
        // closed.
        EXPECT_TRUE(DeleteFileA(path.c_str())) << "the package's file is left open: " << GetLastError();
    }
    EXPECT_FALSE(RegisterPackage((dir_ + "missing.7z").c_str()));
    EXPECT_EQ(before, PackageEntries);
    EXPECT_TRUE(TakeReports().empty());
    // After all the refusals, the one good package still extracts.
    EXPECT_EQ("alpha\n", ExtractText("data/maps/a.txt"));
}

TEST_F(PackagesTest, LookupIgnoresLetterCaseOnly) {
    EXPECT_TRUE(FindPackageEntry("data/maps/a.txt") == NULL) << "nothing registered";
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    ASSERT_TRUE(RegisterPackage(Fixture("second.7z").c_str()));
    struct Case {
        const char* name;
        const char* found;  // NULL: none
    };
    const Case cases[] = {
        {"data/maps/a.txt", "data/maps/a.txt"},
        {"DATA/Maps/A.TXT", "data/maps/a.txt"},
        {"data/other.txt", "data/Other.TXT"},
        {"data\\maps\\a.txt", NULL},
        {"data/maps", NULL},
        {"data/maps/", "data/maps/"},  // in both packages
        {"Data/Extra/", "data/extra/"},
        {"data/extra/E.txt", "data/extra/e.txt"},
        {"data/maps/deep/f.txt", "data/maps/deep/f.txt"},
        {"root.txt", "root.txt"},
        {"", NULL},
        {"a", NULL},
        {"zzz", NULL},
        {"data/maps/a.txt ", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const package_entry* e = FindPackageEntry(c.name);
        if (c.found == NULL) {
            EXPECT_TRUE(e == NULL) << e->Filename;
        } else {
            ASSERT_TRUE(e != NULL);
            EXPECT_STREQ(c.found, e->Filename);
        }
    }
    // Entries of both packages sit in one list, kept in _stricmp order across package boundaries.
    for (size_t i = 1; i < PackageEntries.size(); ++i)
        EXPECT_LE(_stricmp(PackageEntries[i - 1]->Filename, PackageEntries[i]->Filename), 0) << i;
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PackagesTest, NameHash) {
    struct Case {
        const char* name;
        uint32_t hash;
    };
    // NULL gives 0, unlike the empty string. Upper- and lower-case letters give the same hash,
    // matching a lookup that ignores case.
    const Case cases[] = {
        {NULL, 0},
        {"", 0x811C9DC5},
        {"a", 0x050C5D7E},
        {"A", 0x050C5D7E},
        {"abc", 0x439C2F4B},
        {"ABC", 0x439C2F4B},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hash, NameHash(c.name)) << (c.name ? c.name : "NULL");
}

TEST_F(PackagesTest, FilesOfOneSolidBlockAreDecodedOnce) {
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    package* p = Packages[0];
    // One folder means all the non-empty files share one solid block.
    ASSERT_EQ(1u, p->db.db.NumFolders);
    // Counts allocations of exactly the block's unpacked size as decodes; the second argument 0
    // makes only zero-size asks throw.
    ReaderMemory memory(FolderSize(p, 0), 0);
    EXPECT_EQ("alpha\n", ExtractText("data/maps/a.txt"));
    // An empty file lies in no block; it must not cost the cache.
    package_entry* empty = Entry("data/none.dat");
    // size starts at 1 so the check that it is 0 shows Extract wrote it.
    uint32_t size = 1;
    uint8_t* data = p->Extract(empty->Index, &size);
    ASSERT_TRUE(data != NULL) << "an empty file is no failure";
    EXPECT_EQ(0u, size);
    p->Release(data);
    // Releasing the empty file's buffer must clear CurrentExtracted, or every later Extract on the
    // package would be refused.
    EXPECT_EQ(NULL, p->CurrentExtracted);
    EXPECT_EQ("bravo\n", ExtractText("data/maps/b.txt"));
    EXPECT_EQ("other\n", ExtractText("data/Other.TXT"));
    // Three files of the block came out with one block-sized allocation, so the later ones came
    // from the cache.
    EXPECT_EQ(1, ReaderMemory::count) << "blocks decoded";
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PackagesTest, ChecksOfExtractAndRelease) {
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    package* p = Packages[0];
    const uint32_t a = Entry("data/maps/a.txt")->Index;
    const uint32_t b = Entry("data/maps/b.txt")->Index;

    uint32_t size = 0;
    uint8_t* held = p->Extract(a, &size);
    ASSERT_TRUE(held != NULL);
    // Asking for b while a is held returns NULL and gives the first of the four reports checked
    // below.
    EXPECT_TRUE(p->Extract(b, NULL) == NULL) << "a second file while one is held";
    EXPECT_EQ(held, p->CurrentExtracted);
    EXPECT_EQ("alpha\n", Text(held, size)) << "the held file is untouched";
    uint8_t stranger[1];
    // A pointer the package never handed out gives the second report and leaves the held file
    // held.
    p->Release(stranger);
    EXPECT_EQ(held, p->CurrentExtracted) << "a stranger's pointer releases nothing";
    p->Release(held);
    EXPECT_EQ(NULL, p->CurrentExtracted);
    // Releasing NULL is allowed without a report, since only four reports are expected.
    p->Release(NULL);

    // One past the last item gives the index report.
    EXPECT_TRUE(p->Extract(p->db.NumFiles, &size) == NULL);
    UInt32 directoryItem = 0;
    while (directoryItem < p->db.NumFiles && !SzArEx_IsDir(&p->db, directoryItem)) ++directoryItem;
    ASSERT_LT(directoryItem, p->db.NumFiles);
    EXPECT_TRUE(p->Extract(directoryItem, &size) == NULL);
    std::vector<std::string> reports = TakeReports();
    // The reports come in call order, one per refused call.
    ASSERT_EQ(4u, reports.size());
    EXPECT_EQ(0u, reports[0].find(ReportOf("!CurrentExtracted"))) << reports[0];
    EXPECT_EQ(0u, reports[1].find(ReportOf("p == CurrentExtracted"))) << reports[1];
    EXPECT_EQ(0u, reports[2].find(ReportOf("Index < db.db.NumFiles"))) << reports[2];
    EXPECT_EQ(0u, reports[3].find(ReportOf("!f->IsDir"))) << reports[3];

    EXPECT_EQ("bravo\n", ExtractText("data/maps/b.txt"));
}

TEST_F(PackagesTest, BlockThatFailedGivesWhatItsCrcsVerifyAndIsDecodedOnce) {
    ArchiveBuilder b;
    b.Block(ArchiveBuilder::kLzmaEndingEarly)
        .File(L"first.txt", "first file")
        .File(L"second.txt", "second file")
        .File(L"third.txt", "third file")
        .NoCrc()
        .Block()
        .File(L"other.txt", "other block");
    ASSERT_TRUE(RegisterBytes("ending.7z", b.Bytes()));
    // Watches folder 0, the damaged block, so count tracks its decodes only.
    ReaderMemory memory(FolderSize(Packages[0], 0), 0);
    // The stream ends after the first file: the second, never decoded, fails
    // its CRC, and the third has none to vouch for what the block holds.
    struct Case {
        const char* name;
        const char* text;  // NULL: fails, with a report
    };
    // Asking for second.txt first makes the first decode fail; first.txt must still come out of
    // that same decode afterwards, and repeats must not decode again.
    const Case cases[] = {
        {"second.txt", NULL}, {"first.txt", "first file"}, {"third.txt", NULL},
        {"first.txt", "first file"}, {"second.txt", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text ? c.text : "<null>", ExtractText(c.name));
        std::vector<std::string> reports = TakeReports();
        ASSERT_EQ(c.text ? 0u : 1u, reports.size());
        if (!c.text) {
            EXPECT_EQ(0u, reports[0].find(ReportOf("res == SZ_OK"))) << reports[0];
        }
    }
    EXPECT_EQ(1, ReaderMemory::count) << "the broken block, decoded once";
    EXPECT_EQ("other block", ExtractText("other.txt"));
    EXPECT_EQ("first file", ExtractText("first.txt"));
    // Extracting other.txt put another block in the cache, so first.txt costs a second decode of
    // folder 0.
    EXPECT_EQ(2, ReaderMemory::count) << "decoded again once the cache held another block";
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PackagesTest, DamagedFileIsReportedAndTheOthersLoad) {
    ArchiveBuilder b;
    b.Block().File(L"bad.txt", "bad data").WrongCrc().File(L"good.txt", "good data");
    ASSERT_TRUE(RegisterBytes("crc.7z", b.Bytes()));
    // The two files share one block, so a CRC failure of one must not force the other to decode
    // again.
    ReaderMemory memory(FolderSize(Packages[0], 0), 0);
    EXPECT_EQ("<null>", ExtractText("bad.txt"));
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find(ReportOf("res == SZ_OK"))) << reports[0];
    EXPECT_EQ("good data", ExtractText("good.txt"));
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(1, ReaderMemory::count) << "a file that fails its CRC costs its block no second decode";
}

TEST_F(PackagesTest, ExhaustedMemoryRaisesAndLeavesThePackageUsable) {
    const std::string copy = dir_ + "copy.7z";
    ASSERT_TRUE(CopyFileA(Fixture("tree.7z").c_str(), copy.c_str(), FALSE));
    {
        // kEverySize makes every allocation through the package allocator throw std::bad_alloc.
        ReaderMemory memory(0, ReaderMemory::kEverySize);
        // The exception leaves RegisterPackage; the checks after it require that nothing stays
        // registered and the file is closed.
        EXPECT_THROW(RegisterPackage(copy.c_str()), std::bad_alloc);
    }
    EXPECT_TRUE(Packages.empty());
    EXPECT_TRUE(PackageEntries.empty());
    EXPECT_TRUE(DeleteFileA(copy.c_str())) << "the package's file is left open: " << GetLastError();

    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    package* p = Packages[0];
    const uint32_t a = Entry("data/maps/a.txt")->Index;
    {
        // Here only the block buffer's allocation fails, after registration succeeded.
        ReaderMemory memory(0, FolderSize(p, 0));
        EXPECT_THROW(p->Extract(a, NULL), std::bad_alloc);
    }
    // A throwing Extract must not leave a file marked as held, or the next extract would be
    // refused.
    EXPECT_EQ(NULL, p->CurrentExtracted);
    EXPECT_EQ("alpha\n", ExtractText("data/maps/a.txt"));
    EXPECT_TRUE(TakeReports().empty());
}

// How often the lookup's zone was entered, over all its nodes.
uint32_t LookupZoneCount() {
    // Static so the captureless lambda given to Prof_traverse can add to it; it is reset on each
    // call.
    static uint32_t count;
    count = 0;
    Prof_traverse([](Prof_Node* node) {
        // One zone gets a node per caller, so the counts of all its nodes are summed.
        if (strcmp(node->zone->name, "tarnkellib::FindPackageEntry") == 0) count += node->count;
    });
    return count;
}

TEST_F(PackagesTest, LookupIsAProfilerZoneOnTheProfilersThread) {
    ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
    // Prof_init runs on this thread, making it the profiler's thread for the lookups below.
    Prof_init();
    EXPECT_TRUE(FindPackageEntry("data/maps/a.txt") != NULL);
    EXPECT_TRUE(FindPackageEntry("missing") == NULL);
    // A hit and a miss each enter the lookup's zone once.
    EXPECT_EQ(2u, LookupZoneCount());
    ASSERT_TRUE(RunOnThread([] {
        // Five lookups on another thread, which the profiler must not record.
        for (int i = 0; i < 5; ++i) FindPackageEntry("data/maps/b.txt");
    }));
    EXPECT_EQ(2u, LookupZoneCount()) << "another thread's lookups are not counted";
    // IsPackageFile goes through one lookup, adding one to the count.
    EXPECT_TRUE(IsPackageFile("data/maps/c.txt"));
    EXPECT_EQ(3u, LookupZoneCount());
    // Stack back at "_global" shows each lookup left its zone, on miss as well as hit.
    EXPECT_EQ(&Prof_global_zone, Prof_stack->zone) << "every lookup left its zone";
}

}  // namespace
