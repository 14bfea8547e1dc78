/*
 * Tests how files are loaded, released, checked for existence and listed when a working directory
 * on disk overlaps the registered 7z packages. The fixture builds the disk tree first and then
 * registers tree.7z and second.7z, so Packages[0] and Packages[1] are those two, in that order.
 * Each test drives LoadFile/ReleaseFile or OpenDirectory/NextDirectoryEntry/CloseDirectory. It
 * then checks the shared state: WholeDiskFileLocked holds the single disk buffer, and each
 * package's CurrentExtracted holds its handed-out file. TakeReports then drains the failed-check
 * reports, which ReportsOf turns into their expressions so a test can compare exactly which checks
 * fired.
 */
#include <windows.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivebuilder.h"
#include "packagetest.h"
#include "responder.h"
#include "tarnkellib/misc/fileutils.h"

using namespace tarnkellib;
using namespace testsupport;
using packagetest::Fixture;
using packagetest::Text;

namespace {

// The packages tree.7z and second.7z registered, and a working directory
// whose disk tree overlaps theirs: data/maps/a.txt shadows the package file,
// data/maps/deep is a directory of both.
class FileAccessTest : public packagetest::PackageTest {
protected:
    void SetUp() override {
        PackageTest::SetUp();
        // Every later path is relative, so it resolves against the process's current directory
        // when CreateDirectoryA and the loaders run.
        ASSERT_NO_FATAL_FAILURE(MakeWorkDir("fileaccess", true));
        // Parents come before children, because CreateDirectoryA creates only the last component
        // of a path.
        for (const char* d : {"data", "data\\maps", "data\\maps\\deep", "diskonly"})
            ASSERT_TRUE(CreateDirectoryA(d, NULL)) << d;
        ASSERT_TRUE(WriteFileBytes("data\\maps\\a.txt", "disk alpha"));
        ASSERT_TRUE(WriteFileBytes("diskonly\\x.txt", "x"));
        // A zero-byte disk file, used to show that an empty file loads as a non-NULL buffer.
        ASSERT_TRUE(WriteFileBytes("diskonly\\empty.txt", ""));
        ASSERT_TRUE(RegisterPackage(Fixture("tree.7z").c_str()));
        ASSERT_TRUE(RegisterPackage(Fixture("second.7z").c_str()));
    }
};

// Keeps the text between a fixed 7-character prefix and ", File: ". A report lacking that marker
// keeps everything after the prefix.
std::vector<std::string> ReportsOf(const std::vector<std::string>& reports) {
    std::vector<std::string> expressions;
    for (const std::string& r : reports) {
        const size_t end = r.find(", File: ");
        expressions.push_back(r.substr(7, end == std::string::npos ? std::string::npos : end - 7));
    }
    return expressions;
}

typedef std::vector<std::string> Strings;

TEST_F(FileAccessTest, DiskShadowsPackagesAndGetsATerminator) {
    uint32_t size = 0;
    uint8_t* disk = LoadFile("data/maps/a.txt", &size);
    ASSERT_TRUE(disk != NULL);
    EXPECT_EQ("disk alpha", Text(disk, size));
    // Reading data[size] is valid only because a disk load allocates one byte more than the file
    // and zeroes it.
    EXPECT_EQ(0, disk[size]) << "a disk file ends with an added NUL";
    EXPECT_EQ(disk, WholeDiskFileLocked);
    ReleaseFile(disk);
    EXPECT_EQ(NULL, WholeDiskFileLocked);

    // A package file is handed out as it lies in its block: the byte after it
    // is the next file's, not an added NUL.
    bool sawFollowed = false;
    for (const char* name : {"data/maps/b.txt", "DATA/MAPS/C.TXT", "data/Other.TXT", "root.txt"}) {
        SCOPED_TRACE(name);
        uint8_t* data = LoadFile(name, &size);
        ASSERT_TRUE(data != NULL);
        // The owning package is found by name, so the check below compares against that package's
        // own CurrentExtracted, not Packages[0]'s.
        const package* p = FindPackageEntry(name)->Owner;
        EXPECT_EQ(data, p->CurrentExtracted);
        const uint32_t offset = static_cast<uint32_t>(data - p->outBuffer);
        // The byte after the file can only be tested when the file does not end its block. For
        // example, offset 0 and size 6 in a 20-byte outBuffer reads data[6] from the following
        // file.
        if (offset + size < p->outBufferSize) {
            sawFollowed = true;
            EXPECT_NE(0, data[size]);
        }
        ReleaseFile(data);
        EXPECT_EQ(NULL, p->CurrentExtracted);
    }
    // At least one of the names must have had a following file, or the check above never ran.
    EXPECT_TRUE(sawFollowed);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, WhatLoads) {
    struct Case {
        const char* name;
        const char* text;  // NULL: nothing loads
    };
    const Case cases[] = {
        {"data/maps/b.txt", "bravo\n"},
        {"data\\maps\\a.txt", "disk alpha"},  // the disk takes either separator
        {"data\\maps\\b.txt", NULL},          // the packages do not
        {"data/extra/d.txt", "delta\n"},
        {"diskonly/empty.txt", ""},
        {"data/none.dat", ""},
        {"data/maps/", NULL},
        {"data/extra/", NULL},
        {"data/maps", NULL},
        {"missing.txt", NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sentinel: every failing case below must leave size untouched.
        uint32_t size = 12345;
        uint8_t* data = LoadFile(c.name, &size);
        if (c.text == NULL) {
            EXPECT_TRUE(data == NULL);
            EXPECT_EQ(12345u, size);
            continue;
        }
        ASSERT_TRUE(data != NULL) << "an empty file is no failure";
        EXPECT_EQ(c.text, Text(data, size));
        ReleaseFile(data);
        EXPECT_EQ(NULL, WholeDiskFileLocked);
        // After any successful load and release, neither the disk lock nor any package may still
        // hold a buffer.
        for (const package* p : Packages) EXPECT_EQ(NULL, p->CurrentExtracted);
    }
    EXPECT_TRUE(TakeReports().empty());

    // A NULL name fails before any lookup, and its report names the checked expression "filename".
    EXPECT_TRUE(LoadFile(NULL, NULL) == NULL);
    EXPECT_EQ((Strings{"filename"}), ReportsOf(TakeReports()));
}

// An empty disk file still gets its added terminator, so size is 0 but data[0] is readable.
TEST_F(FileAccessTest, EmptyDiskFileIsOneNul) {
    uint32_t size = 7;
    uint8_t* data = LoadFile("diskonly/empty.txt", &size);
    ASSERT_TRUE(data != NULL);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, data[0]);
    ReleaseFile(data);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, OneDiskFileAtATime) {
    uint32_t size = 0;
    uint8_t* first = LoadFile("data/maps/a.txt", &size);
    ASSERT_TRUE(first != NULL);
    // A second disk load while one is held returns NULL and reports, and it leaves the first
    // buffer intact.
    EXPECT_TRUE(LoadFile("diskonly/x.txt", NULL) == NULL);
    EXPECT_EQ((Strings{"!WholeDiskFileLocked"}), ReportsOf(TakeReports()));
    EXPECT_EQ(first, WholeDiskFileLocked);
    EXPECT_EQ("disk alpha", Text(first, size));

    // A package file may be held beside it, and given back first.
    uint8_t* packaged = LoadFile("data/maps/b.txt", &size);
    ASSERT_TRUE(packaged != NULL);
    ReleaseFile(packaged);
    // Releasing the package file clears only Packages[0]'s slot; the held disk buffer stays
    // locked.
    EXPECT_EQ(NULL, Packages[0]->CurrentExtracted);
    EXPECT_EQ(first, WholeDiskFileLocked);
    EXPECT_TRUE(TakeReports().empty());

    ReleaseFile(first);
    EXPECT_EQ(NULL, WholeDiskFileLocked);
    // Once the first disk buffer is released, the lock is free and another disk file loads.
    uint8_t* second = LoadFile("diskonly/x.txt", &size);
    EXPECT_EQ("x", Text(second, size));
    ReleaseFile(second);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, WhatReleaseFileReports) {
    // NULL is accepted silently only when no disk buffer is held.
    ReleaseFile(NULL);
    EXPECT_TRUE(TakeReports().empty()) << "NULL with nothing held";

    uint8_t stranger[4] = {1, 2, 3, 4};
    // With no disk buffer held, an unknown pointer is checked against the first package's file,
    // and that check fails.
    ReleaseFile(stranger);
    EXPECT_EQ((Strings{"!Packages.empty() && (Packages[0]->CurrentExtracted == p)"}), ReportsOf(TakeReports()));

    uint32_t size = 0;
    uint8_t* disk = LoadFile("data/maps/a.txt", &size);
    ASSERT_TRUE(disk != NULL);
    // With a disk buffer held, NULL and a foreign pointer each fire a different check: the first
    // expects no lock, the second expects the locked pointer.
    ReleaseFile(NULL);
    ReleaseFile(stranger);
    EXPECT_EQ((Strings{"!WholeDiskFileLocked", "p == WholeDiskFileLocked"}), ReportsOf(TakeReports()));
    EXPECT_EQ(disk, WholeDiskFileLocked) << "a stranger's pointer frees nothing";
    EXPECT_EQ("disk alpha", Text(disk, size));
    ReleaseFile(disk);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, FilesOfEveryPackageAreReleased) {
    // second.7z is not the first package: its files were once released
    // through the first, which held none of them.
    uint32_t size = 0;
    // d.txt comes twice, to show that a file of the second package loads again after its release.
    for (const char* name : {"data/extra/d.txt", "data/extra/e.txt", "data/maps/deep/f.txt", "data/extra/d.txt"}) {
        SCOPED_TRACE(name);
        uint8_t* data = LoadFile(name, &size);
        ASSERT_TRUE(data != NULL);
        // Every name here must belong to second.7z, or the test would not exercise a non-first
        // package.
        EXPECT_EQ(Packages[1], FindPackageEntry(name)->Owner);
        ReleaseFile(data);
        EXPECT_EQ(NULL, Packages[1]->CurrentExtracted);
    }
    // One file of each package at once.
    uint8_t* first = LoadFile("data/maps/b.txt", &size);
    uint8_t* second = LoadFile("data/extra/e.txt", &size);
    ASSERT_TRUE(first != NULL && second != NULL);
    ReleaseFile(second);
    ReleaseFile(first);
    // Empty files of two packages are told apart.
    ArchiveBuilder b;
    b.File(L"third/empty.dat", "");
    ASSERT_TRUE(WriteFileBytes(dir_ + "third.7z", b.Bytes()));
    // Registered after the fixture's two packages, third.7z becomes Packages[2].
    ASSERT_TRUE(RegisterPackage((dir_ + "third.7z").c_str()));
    uint8_t* empty1 = LoadFile("data/none.dat", &size);
    uint8_t* empty2 = LoadFile("third/empty.dat", &size);
    ASSERT_TRUE(empty1 != NULL && empty2 != NULL);
    // Two empty files from different packages must yield distinct pointers, or ReleaseFile could
    // not tell which package's slot to clear.
    EXPECT_NE(empty1, empty2);
    ReleaseFile(empty2);
    EXPECT_EQ(NULL, Packages[2]->CurrentExtracted);
    // Releasing the third package's file leaves the first package's file still held.
    EXPECT_EQ(empty1, Packages[0]->CurrentExtracted);
    ReleaseFile(empty1);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, DamagedPackageFileIsNullAfterItsReport) {
    ArchiveBuilder b;
    // WrongCrc spoils only bad.txt; good.txt follows it in the same block.
    b.Block().File(L"crc/bad.txt", "bad data").WrongCrc().File(L"crc/good.txt", "good data");
    ASSERT_TRUE(WriteFileBytes(dir_ + "crc.7z", b.Bytes()));
    ASSERT_TRUE(RegisterPackage((dir_ + "crc.7z").c_str()));
    uint32_t size = 0;
    EXPECT_TRUE(LoadFile("crc/bad.txt", &size) == NULL);
    // The damaged file yields NULL with a decode-result report, and a later good file of the same
    // block still loads.
    EXPECT_EQ((Strings{"res == SZ_OK"}), ReportsOf(TakeReports()));
    uint8_t* good = LoadFile("crc/good.txt", &size);
    EXPECT_EQ("good data", Text(good, size));
    ReleaseFile(good);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, DiskFileTooLargeToHoldLoadsAsNull) {
    // 3 GiB, sparse: more than the process can address.
    HANDLE file = CreateFileA("huge.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    LARGE_INTEGER at;
    // The offset is 3 << 30 = 3221225472 bytes. Moving there and setting end of file makes the
    // file that large without writing any data.
    at.QuadPart = 3LL << 30;
    EXPECT_TRUE(SetFilePointerEx(file, at, NULL, FILE_BEGIN));
    EXPECT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    uint32_t size = 5;
    EXPECT_TRUE(LoadFile("huge.bin", &size) == NULL);
    // A failed oversize load leaves size untouched, takes no lock and reports nothing.
    EXPECT_EQ(5u, size);
    EXPECT_EQ(NULL, WholeDiskFileLocked);
    EXPECT_TRUE(TakeReports().empty());
    DeleteFileA("huge.bin");
}

TEST_F(FileAccessTest, ExistenceOverDiskAndPackages) {
    struct Case {
        const char* path;
        // Expected results of IsFile, IsDirectory, IsPackageFile and IsPackageDirectory, in that
        // order.
        bool file, directory, packageFile, packageDirectory;
    };
    const Case cases[] = {
        {"data/maps/a.txt", true, false, true, false},
        {"data/maps/b.txt", true, false, true, false},
        {"Data/Maps/B.TXT", true, false, true, false},
        {"data\\maps\\b.txt", false, false, false, false},
        {"diskonly/x.txt", true, false, false, false},
        {"data/maps", false, true, false, false},
        {"data/maps/", false, true, false, true},
        {"data\\maps\\", false, true, false, false},
        {"diskonly", false, true, false, false},
        {"diskonly/", false, true, false, false},
        {"data/extra", false, false, false, false},  // in a package only, without its '/'
        {"data/extra/", false, true, false, true},
        {"DATA/EXTRA/", false, true, false, true},
        {"data/empty/", false, true, false, true},
        {"missing", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.file, IsFile(c.path));
        EXPECT_EQ(c.directory, IsDirectory(c.path));
        EXPECT_EQ(c.packageFile, IsPackageFile(c.path));
        EXPECT_EQ(c.packageDirectory, IsPackageDirectory(c.path));
    }
    EXPECT_TRUE(TakeReports().empty());
    // Each of the four queries reports a NULL path once, hence four "path" reports.
    EXPECT_FALSE(IsPackageFile(NULL));
    EXPECT_FALSE(IsPackageDirectory(NULL));
    EXPECT_FALSE(IsFile(NULL));
    EXPECT_FALSE(IsDirectory(NULL));
    EXPECT_EQ((Strings{"path", "path", "path", "path"}), ReportsOf(TakeReports()));
}

struct Listed {
    uint32_t type;
    std::string path;
    std::string name;
    // Equality compares all three fields, and EXPECT_EQ on whole listings relies on it.
    bool operator==(const Listed& o) const { return type == o.type && path == o.path && name == o.name; }
    // Ordering is by path alone; SortDiskPart uses it only to make the disk part's order stable.
    bool operator<(const Listed& o) const { return path < o.path; }
};

// googletest calls this to print a Listed in a failure message.
void PrintTo(const Listed& l, std::ostream* os) { *os << l.type << " " << l.path << " [" << l.name << "]"; }

// Everything an iterator lists, each entry's name checked to lie in its path.
std::vector<Listed> ListAll(directory_iterator* it) {
    std::vector<Listed> out;
    directory_entry entry;
    while (NextDirectoryEntry(it, &entry)) {
        // strnlen bounds the scan, so a missing terminator shows up as a length equal to
        // MAX_PATH_LEN instead of an overrun.
        const size_t length = strnlen(entry.path, directory_entry::MAX_PATH_LEN);
        EXPECT_LT(length, directory_entry::MAX_PATH_LEN);
        // The name pointer must point into the entry's own path buffer, at most at its terminator.
        EXPECT_TRUE(entry.name >= entry.path && entry.name <= entry.path + length);
        out.push_back(Listed{entry.type, entry.path, entry.name});
        // The cap stops an iterator that never ends from looping forever.
        if (out.size() > 100) break;
    }
    EXPECT_FALSE(NextDirectoryEntry(it, &entry)) << "an exhausted iterator stays exhausted";
    return out;
}

// The first `diskCount` entries, which come in the platform's order, sorted.
std::vector<Listed> SortDiskPart(std::vector<Listed> listed, size_t diskCount) {
    // std::min keeps the sort inside the listing when it has fewer entries than diskCount.
    std::sort(listed.begin(), listed.begin() + std::min(diskCount, listed.size()));
    return listed;
}

// Opens, drains and closes an iterator, then sorts only the disk part. An open failure yields an
// empty listing, so the caller's comparison fails as well.
std::vector<Listed> List(const char* dirpath, const char* pattern, size_t diskCount) {
    directory_iterator* it = OpenDirectory(dirpath, pattern);
    EXPECT_TRUE(it != NULL) << dirpath;
    if (!it) return std::vector<Listed>();
    std::vector<Listed> listed = ListAll(it);
    CloseDirectory(it);
    return SortDiskPart(listed, diskCount);
}

TEST_F(FileAccessTest, ListingGivesDiskEntriesThenUnshadowedPackageEntries) {
    const std::vector<Listed> disk = {
        {2, "data/maps/.", "."},
        {2, "data/maps/..", ".."},
        {1, "data/maps/a.txt", "a.txt"},
        {2, "data/maps/deep", "deep"},
    };
    // "*.*" by the platform's rules: a name with a dot, '/' included in what
    // '*' matches; so nested files come, directory names without a dot do not.
    std::vector<Listed> all = disk;
    all.push_back({1, "data/maps/b.txt", "b.txt"});
    all.push_back({1, "data/maps/c.txt", "c.txt"});
    all.push_back({1, "data/maps/deep/f.txt", "f.txt"});
    // A NULL pattern lists the same entries as "*.*".
    EXPECT_EQ(all, List("data/maps/", NULL, 4));
    EXPECT_EQ(all, List("data/maps/", "*.*", 4));
    // Backslash separators list the same entries as '/', and a.txt still appears only once on the
    // repeated listing.
    EXPECT_EQ(all, List("data\\maps\\", NULL, 4)) << "and once more: shadowing lasts";
    // Listing the disk's a.txt marks the package entry that it shadows.
    EXPECT_TRUE(FindPackageEntry("data/maps/a.txt")->SeenOnDisk);

    // A directory of both is listed once, as the disk's.
    std::vector<Listed> listed = List("data/maps/", "*", 4);
    const std::vector<Listed> diskPart(listed.begin(), listed.begin() + 4);
    EXPECT_EQ(disk, diskPart);
    for (size_t i = 4; i < listed.size(); ++i) {
        EXPECT_NE("data/maps/deep/", listed[i].path);
        EXPECT_NE("data/maps/a.txt", listed[i].path);
    }
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), Listed{1, "data/maps/b.txt", "b.txt"}));

    // "b*" matches no disk entry here, so diskCount is 0 and the whole listing is compared as it
    // comes.
    EXPECT_EQ((std::vector<Listed>{{1, "data/maps/b.txt", "b.txt"}}), List("data/maps/", "b*", 0));
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, ListingOfOneSideOnly) {
    // data/extra exists only in a package, so only package entries come, with no "." or "..".
    EXPECT_EQ((std::vector<Listed>{{1, "data/extra/d.txt", "d.txt"}, {1, "data/extra/e.txt", "e.txt"}}),
              List("data\\extra\\", NULL, 0));
    EXPECT_EQ((std::vector<Listed>{
                  {2, "diskonly/.", "."}, {2, "diskonly/..", ".."}, {1, "diskonly/empty.txt", "empty.txt"},
                  {1, "diskonly/x.txt", "x.txt"}}),
              List("diskonly/", NULL, 4));
    // A package directory's name is its last component with its '/'.
    std::vector<Listed> listed = List("data/", "*y/", 0);
    // "*y/" matches "empty/" because a package directory's name carries its trailing '/'.
    EXPECT_EQ((std::vector<Listed>{{2, "data/empty/", "empty/"}}), listed);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(FileAccessTest, OpeningReportsWhatItCannotList) {
    // A directory found neither on disk nor in a package returns NULL without a report.
    EXPECT_TRUE(OpenDirectory("missing/", NULL) == NULL);
    EXPECT_TRUE(OpenDirectory("data/maps/a.txt/", NULL) == NULL);
    EXPECT_TRUE(TakeReports().empty()) << "a directory that is nowhere is no fault";

    // Without its separator: reported, then listed as the directory it names.
    directory_iterator* it = OpenDirectory("data/extra", NULL);
    EXPECT_EQ((Strings{"(dirpath[it->DirectoryLength-1] == '\\\\') || (dirpath[it->DirectoryLength-1] == '/')"}),
              ReportsOf(TakeReports()));
    ASSERT_TRUE(it != NULL);
    EXPECT_EQ(2u, ListAll(it).size());
    CloseDirectory(it);

    // A path that names data/maps/ in 256 bytes leaves room for "*.*" only,
    // and for none of the directory's names but "." and "..".
    std::string longPath;
    while (longPath.size() + strlen("data/maps/") < 256) longPath += "./";
    longPath += "data/maps/";
    ASSERT_EQ(256u, longPath.size());
    it = OpenDirectory(longPath.c_str(), NULL);
    ASSERT_TRUE(it != NULL);
    std::vector<Listed> listed = ListAll(it);
    ASSERT_EQ(2u, listed.size()) << "only \".\" and \"..\" fit after it";
    EXPECT_EQ(longPath + ".", SortDiskPart(listed, 2)[0].path);
    CloseDirectory(it);
    // Adding the 5-byte pattern "*.txt" to the 256-byte directory fails the combined-length check,
    // the first expected report.
    EXPECT_TRUE(OpenDirectory(longPath.c_str(), "*.txt") == NULL);
    // At 260 bytes the directory alone is too long, the second report. The empty path fails the
    // same check, and NULL fires "dirpath".
    const std::string tooLong = "./" + longPath + "./";
    EXPECT_TRUE(OpenDirectory(tooLong.c_str(), NULL) == NULL);
    EXPECT_TRUE(OpenDirectory("", NULL) == NULL);
    EXPECT_TRUE(OpenDirectory(NULL, NULL) == NULL);
    EXPECT_EQ((Strings{"(it->DirectoryLength + glen) < directory_entry::MAX_PATH_LEN",
                       "(it->DirectoryLength > 0) && (it->DirectoryLength < directory_entry::MAX_PATH_LEN)",
                       "(it->DirectoryLength > 0) && (it->DirectoryLength < directory_entry::MAX_PATH_LEN)",
                       "dirpath"}),
              ReportsOf(TakeReports()));

    directory_entry entry;
    // A NULL iterator fails the "it && Entry" check, and CloseDirectory(NULL) fails "it".
    EXPECT_FALSE(NextDirectoryEntry(NULL, &entry));
    CloseDirectory(NULL);
    EXPECT_EQ((Strings{"it && Entry", "it"}), ReportsOf(TakeReports()));
}

TEST_F(FileAccessTest, EntriesThatDoNotFitAreLeftOut) {
    // The disk: a directory reached through a path of about 200 bytes,
    // holding a name that fits after it and one that does not.
    ASSERT_TRUE(CreateDirectoryA("long", NULL));
    ASSERT_TRUE(WriteFileBytes("long\\short.txt", "s"));
    const std::string longName(70, 'n');
    ASSERT_TRUE(WriteFileBytes("long\\" + longName, "n"));
    std::string dirpath;
    while (dirpath.size() + strlen("long/") < 200) dirpath += "./";
    dirpath += "long/";
    ASSERT_GE(dirpath.size() + longName.size(), directory_entry::MAX_PATH_LEN);
    std::vector<Listed> listed = List(dirpath.c_str(), NULL, 3);
    // ".", ".." and short.txt remain, and sorting puts short.txt last because '.' sorts before
    // 's'. The 70-character name is dropped silently.
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("short.txt", listed[2].name);

    // A package: a name longer than any path.
    ArchiveBuilder b;
    // The 300-character name can never fit a path, so only ok.txt is listed, again without a
    // report.
    b.Dir(L"pkglong").File(L"pkglong/" + std::wstring(300, L'x') + L".txt", "x").File(L"pkglong/ok.txt", "ok");
    ASSERT_TRUE(WriteFileBytes(dir_ + "long.7z", b.Bytes()));
    ASSERT_TRUE(RegisterPackage((dir_ + "long.7z").c_str()));
    EXPECT_EQ((std::vector<Listed>{{1, "pkglong/ok.txt", "ok.txt"}}), List("pkglong/", NULL, 0));
    EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
