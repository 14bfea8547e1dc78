/*
 * Tests the archive extraction entry points against fixture archives and archives made by
 * ArchiveBuilder. Each extraction runs on a worker thread bounded at 30 seconds, through Extract
 * or RunOnThread. Any Responder is started before the extraction, answers the boxes the extraction
 * raises, and is waited on afterwards. Tests then compare the destination tree, file contents and
 * box texts. The fixture gives every test a fresh temporary root holding an empty dest\, and
 * builds the CRC tables once per suite for both the builder and the reader. A CountingAlloc handed
 * to the reader counts requests of one size and can refuse one size, so tests can count block
 * decodes and inject allocation failures.
 */
#include <windows.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "7zCrc.h"
#include "7zTypes.h"
#include "archivebuilder.h"
#include "extractarchive.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "skipmessages.h"

using namespace testsupport;

namespace {

const char kCaption[] = "Morvatil Update";

// The archives that Debian's 7-Zip made for these tests (make_fixtures.sh).
std::string Fixture(const char* name) {
    const char* dir = getenv("EXTRACT_FIXTURES");
    std::string path = std::string("Z:") + (dir ? dir : "") + "/" + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Each byte becomes the wchar_t of equal value, so 0xE9 becomes U+00E9; no code page is consulted.
std::wstring Widen(const std::string& text) {
    std::wstring out;
    for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

// Every entry under `dir` (which ends with '\'), relative to it, directories
// with a trailing '\', sorted.
std::vector<std::string> ListTree(const std::string& dir) {
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((dir + "*").c_str(), &fd);
    // A directory that cannot be listed gives an empty list.
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.push_back(name + "\\");
            for (const std::string& inner : ListTree(dir + name + "\\")) out.push_back(name + "\\" + inner);
        } else {
            out.push_back(name);
        }
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    std::sort(out.begin(), out.end());
    return out;
}

// The "<missing>" marker makes a comparison fail with a readable value instead of matching "" by
// chance.
std::string FileText(const std::string& path) {
    std::string text;
    if (!ReadFileBytes(path, &text)) return "<missing>";
    return text;
}

struct Outcome {
    bool finished;  // returned within the bound: no box was left unanswered
    bool result;
};

// Runs the extraction on a thread of its own, so that a box nobody answers
// fails the test instead of hanging it.
Outcome Extract(const char* archive, const char* destination, const ISzAlloc* alloc = NULL) {
    auto archiveCopy = std::make_shared<std::string>(archive ? archive : "");
    auto destinationCopy = std::make_shared<std::string>(destination ? destination : "");
    auto result = std::make_shared<bool>(false);
    const bool hasArchive = archive != NULL, hasDestination = destination != NULL;
    bool finished = RunOnThread(
        [=] {
            const char* a = hasArchive ? archiveCopy->c_str() : NULL;
            const char* d = hasDestination ? destinationCopy->c_str() : NULL;
            *result = alloc ? ExtractArchiveWith(a, d, alloc) : ExtractArchive(a, d);
        },
        30000);
    // A run that did not finish counts as a false result.
    return Outcome{finished, finished && *result};
}

Outcome Extract(const std::string& archive, const std::string& destination, const ISzAlloc* alloc = NULL) {
    return Extract(archive.c_str(), destination.c_str(), alloc);
}

// The texts of the boxes seen with this caption, in order.
std::vector<std::string> Texts(const Responder& r, const char* caption = kCaption) {
    std::vector<std::string> out;
    for (const SeenWindow& w : r.Seen())
        if (w.caption == caption) out.push_back(w.text);
    return out;
}

// The report line that names the failed check in an "Assert!" box.
std::string CheckedExpression(const std::string& boxText) {
    size_t first = boxText.find('\n');
    size_t second = boxText.find('\n', first + 1);
    return boxText.substr(first + 1, second - first - 1);
}

// The reader's memory, counted and, for one size, refused.
struct CountingAlloc {
    ISzAlloc vt;  // first: the reader hands back a pointer to it
    size_t watchedSize;
    int watchedCount;
    size_t refusedSize;
};

// Recovers the CountingAlloc from the ISzAlloc pointer, which works because vt is the first
// member. It counts each request of watchedSize and returns NULL for refusedSize. When the two
// sizes are equal, the count is the number of refused requests.
void* CountingAllocate(ISzAllocPtr p, size_t size) {
    CountingAlloc* self = reinterpret_cast<CountingAlloc*>(const_cast<ISzAlloc*>(p));
    if (size == self->watchedSize) ++self->watchedCount;
    if (size == self->refusedSize) return NULL;
    return malloc(size);
}

void CountingFree(ISzAllocPtr, void* address) { free(address); }

// A refused size of 0 refuses only zero-byte requests.
CountingAlloc MakeCountingAlloc(size_t watched, size_t refused) {
    CountingAlloc a;
    a.vt.Alloc = CountingAllocate;
    a.vt.Free = CountingFree;
    a.watchedSize = watched;
    a.watchedCount = 0;
    a.refusedSize = refused;
    return a;
}

class ExtractArchiveTest : public ::testing::Test {
protected:
    // Builds the CRC tables once, for both ArchiveBuilder and the reader.
    static void SetUpTestSuite() { CrcGenerateTable(); }

    // Tests that loop over cases call SetUp again, so each case starts from a new, empty
    // destination.
    void SetUp() override {
        root_ = MakeTempDir("extract");
        ASSERT_FALSE(root_.empty());
        dest_ = root_ + "dest\\";
        ASSERT_TRUE(CreateDirectoryA(dest_.c_str(), NULL));
    }

    // Uses EXPECT rather than ASSERT because the function returns a value; a failed write still
    // returns the path.
    std::string WriteArchive(const char* name, const std::string& bytes) {
        std::string path = root_ + name;
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        return path;
    }

    std::string root_;  // holds only dest\ and the test's own archives
    std::string dest_;
};

// Items stored with paths get their parent directories created, and nothing appears beside dest.
TEST_F(ExtractArchiveTest, FileItemsGetTheDirectoriesOfTheirPaths) {
    Outcome out = Extract(Fixture("tree.7z"), dest_);
    ASSERT_TRUE(out.finished) << "no box is expected";
    EXPECT_TRUE(out.result);
    EXPECT_EQ((std::vector<std::string>{"a\\", "a\\b\\", "a\\b\\c.txt", "d.txt"}), ListTree(dest_));
    EXPECT_EQ("hello\n", FileText(dest_ + "a\\b\\c.txt"));
    EXPECT_EQ("world\n", FileText(dest_ + "d.txt"));
    EXPECT_EQ((std::vector<std::string>{"dest\\", "dest\\a\\", "dest\\a\\b\\", "dest\\a\\b\\c.txt", "dest\\d.txt"}),
              ListTree(root_))
        << "nothing beside the destination";
}

// A directory item trips the check !f->IsDir. After Ignore, and No to the follow-up box, the
// directory is still created and the result stays true.
TEST_F(ExtractArchiveTest, DirectoryItemIsReportedAndCreatedAfterIgnore) {
    Responder r;
    r.Press("Assert!", "Ignore").Press("Ignore Assert", "No").Start();
    Outcome out = Extract(Fixture("dir.7z"), dest_);
    ASSERT_TRUE(r.Wait()) << r.Error();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ("!f->IsDir", CheckedExpression(r.Seen()[0].text)) << r.Seen()[0].text;
    EXPECT_TRUE(out.result);
    EXPECT_EQ((std::vector<std::string>{"d.txt", "emptydir\\"}), ListTree(dest_));
}

TEST_F(ExtractArchiveTest, EmptyFileIsWrittenEmpty) {
    Outcome out = Extract(Fixture("empty.7z"), dest_);
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.result);
    EXPECT_EQ((std::vector<std::string>{"empty.txt", "full.txt"}), ListTree(dest_));
    EXPECT_EQ("", FileText(dest_ + "empty.txt"));
    EXPECT_EQ("full\n", FileText(dest_ + "full.txt"));
}

TEST_F(ExtractArchiveTest, StoredAttributeWordIsApplied) {
    Outcome out = Extract(Fixture("attrib.7z"), dest_);
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.result);
    const DWORD ro = GetFileAttributesA((dest_ + "ro.txt").c_str());
    const DWORD rw = GetFileAttributesA((dest_ + "rw.txt").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, ro);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, rw);
    EXPECT_TRUE(ro & FILE_ATTRIBUTE_READONLY) << std::hex << ro;
    EXPECT_FALSE(rw & FILE_ATTRIBUTE_READONLY) << std::hex << rw;
    EXPECT_EQ("read only\n", FileText(dest_ + "ro.txt"));
    // Clears the read-only flag so that the file can be removed or overwritten afterwards.
    SetFileAttributesA((dest_ + "ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A CRC failure raises one system-modal OK box that names the item as stored, with '/'. That item
// alone is skipped and the others are written. The result is false only when the damaged item is
// last, since the result follows the last item.
TEST_F(ExtractArchiveTest, ItemFailingItsCrcIsNamedAsStoredAndSkipped) {
    struct Case {
        const char* what;
        bool damagedLast;
        bool want;
    };
    const Case cases[] = {
        {"damaged item between good ones", false, true},
        {"damaged item last", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case in a fresh root, so the second case does not see the first case's
        // files.
        SetUp();
        ArchiveBuilder b;
        b.Block().File(L"first.txt", "first\n");
        if (c.damagedLast) b.File(L"last.txt", "last\n");
        b.File(L"sub/bad.txt", "damaged\n").WrongCrc();
        if (!c.damagedLast) b.File(L"last.txt", "last\n");
        const std::string archive = WriteArchive("crc.7z", b.Bytes());

        bool topmost = false;
        Responder r;
        r.On(kCaption, [&](const SeenWindow& w) {
             topmost = (GetWindowLongA(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
             return PressButton(w.hwnd, "OK") && WaitGone(w.hwnd);
         }).Start();
        Outcome out = Extract(archive, dest_);
        ASSERT_TRUE(r.Wait()) << r.Error();
        ASSERT_TRUE(out.finished) << "one box only";
        // One box for the damaged item, named by SkipText from its stored name.
        EXPECT_EQ(std::vector<std::string>{SkipText("sub/bad.txt")}, Texts(r));
        EXPECT_EQ(std::vector<std::string>{"OK"}, r.Seen()[0].buttons);
        EXPECT_TRUE(topmost) << "the box is system-modal";
        EXPECT_EQ(c.want, out.result);
        EXPECT_EQ((std::vector<std::string>{"first.txt", "last.txt"}), ListTree(dest_));
        EXPECT_EQ("last\n", FileText(dest_ + "last.txt"));
    }
}

TEST_F(ExtractArchiveTest, BlockThatFailsToDecodeFailsEveryItemInIt) {
    // The block's stream ends after the first file's bytes; the second file
    // carries no CRC, so only the failed decode tells that its bytes were
    // never produced.
    ArchiveBuilder b;
    // one.txt and two.txt share the early-ending block, and three.txt follows in a stored block.
    b.Block(ArchiveBuilder::kLzmaEndingEarly)
        .File(L"one.txt", "the first file\n")
        .NoCrc()
        .File(L"two.txt", "the second file\n")
        .NoCrc();
    b.Block().File(L"three.txt", "third\n");
    const std::string archive = WriteArchive("early.7z", b.Bytes());

    Responder r;
    r.Press(kCaption, "OK").Start();
    Outcome out = Extract(archive, dest_);
    ASSERT_TRUE(r.Wait()) << r.Error();
    ASSERT_TRUE(out.finished) << "one box only";
    // Both items of the failed block appear in one list box with a count of 2. three.txt is still
    // written and, being last, keeps the result true.
    EXPECT_EQ(std::vector<std::string>{SkipListText(2, {"one.txt", "two.txt"})}, Texts(r));
    EXPECT_TRUE(out.result);
    EXPECT_EQ(std::vector<std::string>{"three.txt"}, ListTree(dest_));
}

// A file held open without write sharing cannot be replaced. Its box names the full destination
// path rather than the stored name, its old content stays, and the files around it are written.
TEST_F(ExtractArchiveTest, FileThatCannotBeCreatedIsNamedByItsFullPath) {
    const std::string held = dest_ + "held.txt";
    ASSERT_TRUE(WriteFileBytes(held, "old\n"));
    HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);

    Responder r;
    r.Press(kCaption, "OK").Start();
    Outcome out = Extract(Fixture("held.7z"), dest_);
    const bool answered = r.Wait();
    // The handle is closed only after the box was answered, so the file is held for the whole
    // extraction.
    CloseHandle(h);
    ASSERT_TRUE(answered) << r.Error();
    ASSERT_TRUE(out.finished) << "one box only";
    EXPECT_EQ(std::vector<std::string>{SkipText(held)}, Texts(r));
    EXPECT_TRUE(out.result);
    EXPECT_EQ("first\n", FileText(dest_ + "first.txt"));
    EXPECT_EQ("old\n", FileText(held));
    EXPECT_EQ("last\n", FileText(dest_ + "last.txt"));
}

// However many items are skipped, and for whatever reason, the player is told
// once, at the end: their number and the first names, each as a box of its
// own would name it, a long one cut.
TEST_F(ExtractArchiveTest, SkippedItemsOfEveryKindAreNamedInOneBox) {
    const std::string held = dest_ + "held.txt";
    ASSERT_TRUE(WriteFileBytes(held, "old\n"));
    const std::wstring longName = std::wstring(150, L'x') + L"/../../up.txt";
    ArchiveBuilder b;
    b.Block().File(L"first.txt", "first\n").File(L"../up.txt", "climbing\n");
    b.File(L"sub/bad.txt", "damaged\n").WrongCrc().File(L"held.txt", "new\n").File(longName, "climbing\n");
    b.File(L"NUL", "device\n").File(L"COM1.log", "device\n").File(L"last.txt", "last\n");
    const std::string archive = WriteArchive("skips.7z", b.Bytes());
    HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);

    Responder r;
    r.Press(kCaption, "OK").Start();
    Outcome out = Extract(archive, dest_);
    const bool answered = r.Wait();
    CloseHandle(h);
    ASSERT_TRUE(answered) << r.Error();
    ASSERT_TRUE(out.finished) << "one box only";
    // The first five of the six skipped items, in archive order: COM1.log is only counted. Each is
    // named as its own box would name it, by stored name or, for held.txt, by full path.
    const std::vector<std::string> first = {"../up.txt", "sub/bad.txt", held, std::string(150, 'x') + "/../../up.txt",
                                            "NUL"};
    EXPECT_EQ(std::vector<std::string>{SkipListText(6, first)}, Texts(r));
    EXPECT_TRUE(out.result);
    EXPECT_EQ((std::vector<std::string>{"first.txt", "held.txt", "last.txt"}), ListTree(dest_));
    EXPECT_EQ("old\n", FileText(held));
}

// An archive that cannot be opened returns false with no box and no files written, and the archive
// file is not deleted.
TEST_F(ExtractArchiveTest, ArchiveThatDoesNotOpenIsSilentlyFalse) {
    std::string tree;
    ASSERT_TRUE(ReadFileBytes(Fixture("tree.7z"), &tree));
    // Drops the last ten bytes, where the header lies, so the archive no longer opens.
    const std::string cut = WriteArchive("cut.7z", tree.substr(0, tree.size() - 10));
    const std::string empty = WriteArchive("empty.7z", "");
    struct Case {
        const char* what;
        std::string archive;
    };
    const Case cases[] = {
        {"missing", root_ + "missing.7z"},
        {"not a 7z archive", Fixture("notarchive.7z")},
        {"header cut short", cut},
        {"empty file", empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = Extract(c.archive, dest_);
        ASSERT_TRUE(out.finished) << "no box is expected";
        EXPECT_FALSE(out.result);
        EXPECT_TRUE(ListTree(dest_).empty());
    }
    EXPECT_TRUE(GetFileAttributesA(cut.c_str()) != INVALID_FILE_ATTRIBUTES) << "the archive stays";
}

// The contents make_fixtures.sh gave the files of many.7z.
std::string SmallFile(int n) {
    std::string text;
    for (int i = 0; i <= n % 13; ++i) text += "small file " + std::to_string(n) + "\n";
    return text;
}

// Counts requests for exactly the sum of all 300 file sizes; a single one shows that the solid
// block was decoded into one buffer for every file.
TEST_F(ExtractArchiveTest, SolidBlockIsDecodedOnceForAllItsFiles) {
    size_t total = 0;
    for (int n = 0; n < 300; ++n) total += SmallFile(n).size();
    CountingAlloc alloc = MakeCountingAlloc(total, 0);

    Outcome out = Extract(Fixture("many.7z"), dest_, &alloc.vt);
    ASSERT_TRUE(out.finished);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(1, alloc.watchedCount) << "blocks of the solid block's size allocated";
    std::vector<std::string> files = ListTree(dest_ + "many\\");
    ASSERT_EQ(300u, files.size());
    for (int n = 0; n < 300; ++n) {
        char name[32];
        // The fixture's files are named f000.txt to f299.txt.
        snprintf(name, sizeof name, "f%03d.txt", n);
        ASSERT_EQ(SmallFile(n), FileText(dest_ + "many\\" + name)) << name;
    }
}

// The update tests its archive whole before anything moves, then extracts
// it: the test goes from the last block to the first and the extraction
// begins with the block the test left decoded, so that only the first block
// is not decoded twice. A block is decoded into a buffer of its size.
TEST_F(ExtractArchiveTest, TestedArchiveDecodesItsFirstBlockOnce) {
    size_t many = 0;
    for (int n = 0; n < 300; ++n) many += SmallFile(n).size();
    const std::string one(1000, '1'), two(2000, '2'), three(3000, '3');
    ArchiveBuilder b;
    b.Block().File(L"one/a.txt", one).File(L"one/empty.txt", "");
    b.Block().File(L"two.txt", two).Block().File(L"three.txt", three).File(L"empty.txt", "");
    const std::string blocks = WriteArchive("blocks.7z", b.Bytes());
    struct Case {
        const char* what;
        std::string archive;
        std::vector<size_t> blockSizes;
        std::vector<int> decodes;  // of each block, by the test and the extraction together
    };
    const Case cases[] = {
        {"one solid block", Fixture("many.7z"), {many}, {1}},
        {"three blocks, empty files among them", blocks, {one.size(), two.size(), three.size()}, {1, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<CountingAlloc> allocs;
        std::vector<int> decodes;
        // Each block size is watched in a run of its own, and the distinct sizes 1000, 2000 and
        // 3000 keep the counts apart. For three blocks, the test decodes 3, 2 and 1; the
        // extraction reuses 1 and decodes 2 and 3 again, giving {1, 2, 2}.
        for (size_t size : c.blockSizes) {
            CountingAlloc alloc = MakeCountingAlloc(size, 0);
            bool tested = false, extracted = false;
            ExtractOutcome outcome;
            ASSERT_TRUE(RunOnThread(
                [&] {
                    TestedArchive archive(&alloc.vt);
                    tested = archive.Test(c.archive.c_str());
                    extracted = archive.Extract(c.archive.c_str(), dest_.c_str(), NULL, &outcome);
                },
                30000))
                << "no box is expected";
            EXPECT_TRUE(tested);
            EXPECT_TRUE(extracted);
            decodes.push_back(alloc.watchedCount);
        }
        EXPECT_EQ(c.decodes, decodes);
    }
    EXPECT_EQ(one, FileText(dest_ + "one\\a.txt"));
    EXPECT_EQ("", FileText(dest_ + "one\\empty.txt"));
    EXPECT_EQ(three, FileText(dest_ + "three.txt"));

    // The block kept is of the archive tested: another one at the place
    // extracted is read from its start.
    SetUp();
    bool tested = false, extracted = false;
    ExtractOutcome outcome;
    ASSERT_TRUE(RunOnThread(
        [&] {
            // The default allocator is used; only the files written matter here.
            TestedArchive archive;
            tested = archive.Test(Fixture("many.7z").c_str());
            extracted = archive.Extract(Fixture("tree.7z").c_str(), dest_.c_str(), NULL, &outcome);
        },
        30000))
        << "no box is expected";
    EXPECT_TRUE(tested);
    EXPECT_TRUE(extracted);
    // tree.7z's contents, not many.7z's, land in dest, so the block kept from the tested archive
    // is not reused for another one.
    EXPECT_EQ((std::vector<std::string>{"a\\", "a\\b\\", "a\\b\\c.txt", "d.txt"}), ListTree(dest_));
    EXPECT_EQ("hello\n", FileText(dest_ + "a\\b\\c.txt"));
}

// What an extraction created can be taken away again, and only that: a
// directory it did not create, or a file it did not write, stays.
TEST_F(ExtractArchiveTest, OnlyWhatTheExtractionCreatedIsRemoved) {
    ASSERT_TRUE(CreateDirectoryA((dest_ + "before").c_str(), NULL));
    ASSERT_TRUE(WriteFileBytes(dest_ + "before\\old.txt", "old\n"));
    ArchiveBuilder b;
    b.Block().File(L"made/a.txt", "a\n").ReadOnly().File(L"made/deep/b.txt", "b\n");
    b.File(L"before/new.txt", "new\n").File(L"foreign/c.txt", "c\n");
    const std::string archive = WriteArchive("made.7z", b.Bytes());
    ExtractOutcome outcome;
    // The return value is ignored, since only outcome's record of what was created is used.
    ASSERT_TRUE(RunOnThread([&] { TestedArchive().Extract(archive.c_str(), dest_.c_str(), NULL, &outcome); }, 30000));
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((dest_ + "made\\a.txt").c_str()));
    EXPECT_TRUE(GetFileAttributesA((dest_ + "made\\a.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(WriteFileBytes(dest_ + "foreign\\other.txt", "not the extraction's\n"));
    struct Case {
        const char* path;  // under the destination
        bool gone;
    };
    // Cases run in order. "made" was created, so "MADE" matches it in another case and goes, along
    // with its read-only file. "before" stays though new.txt was written into it, and "foreign"
    // stays because of other.txt. "nothing" never existed and still counts as gone.
    const Case cases[] = {
        {"MADE", true},       // in another letter case, with a read-only file inside
        {"before", false},    // there before the extraction
        {"foreign", false},   // holds a file the extraction did not write
        {"nothing", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.gone, RemoveCreatedDirectory(outcome, (dest_ + c.path).c_str()));
    }
    EXPECT_EQ((std::vector<std::string>{"before\\", "before\\new.txt", "before\\old.txt", "foreign\\",
                                        "foreign\\other.txt"}),
              ListTree(dest_));
}

TEST_F(ExtractArchiveTest, NoMemory) {
    const std::string first(5000, 'c'), second(3001, 'd');
    ArchiveBuilder b;
    b.Block().File(L"a/b/c.txt", first).File(L"d.txt", second);
    const std::string archive = WriteArchive("memory.7z", b.Bytes());
    const size_t blockSize = first.size() + second.size();
    // sizeof includes the terminator, giving 10, so a 40-byte destination gives (40 + 10) * 2 =
    // 100.
    const size_t firstNameBuffer = (dest_.size() + sizeof "a/b/c.txt") * 2;
    struct Case {
        const char* what;
        size_t refused;
        int asks;  // how often the refused size is asked for
        std::vector<std::string> boxes;
    };
    // Refusing the 8001-byte block buffer is asked twice, once per item, and both items appear in
    // one box. Refusing the first name buffer stops at the first request without a box. Either way
    // the result is false and nothing is written.
    const Case cases[] = {
        {"for the block: each of its items is named", blockSize, 2, {SkipListText(2, {"a/b/c.txt", "d.txt"})}},
        {"for the name buffer: silently stops", firstNameBuffer, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same size is watched and refused, so watchedCount counts the refused requests.
        CountingAlloc alloc = MakeCountingAlloc(c.refused, c.refused);
        Responder r;
        // One OK answer is queued for each expected box.
        for (size_t i = 0; i < c.boxes.size(); ++i) r.Press(kCaption, "OK");
        r.Start();
        Outcome out = Extract(archive, dest_, &alloc.vt);
        ASSERT_TRUE(r.Wait()) << r.Error();
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(c.boxes, Texts(r));
        EXPECT_FALSE(out.result);
        EXPECT_EQ(c.asks, alloc.watchedCount);
        EXPECT_TRUE(ListTree(dest_).empty());
    }
}

TEST_F(ExtractArchiveTest, FailedWriteStopsWithoutMessage) {
    // The fixture directory's 2-full is a link to the full device.
    const std::string dest = Fixture("devfull") + "\\";
    // Deletes what an earlier run left in the fixture directory, so that the checks see only this
    // run's output.
    DeleteFileA((dest + "1-before.txt").c_str());
    DeleteFileA((dest + "3-after.txt").c_str());

    // Writing 2-full fails; the extraction stops there with false and no box, after 1-before.txt
    // was written and before 3-after.txt is created.
    Outcome out = Extract(Fixture("devfull.7z"), dest);
    ASSERT_TRUE(out.finished) << "no box is expected";
    EXPECT_FALSE(out.result);
    EXPECT_EQ("before\n", FileText(dest + "1-before.txt"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((dest + "3-after.txt").c_str()))
        << "the items after the failed one are not extracted";
}

TEST_F(ExtractArchiveTest, NamesLeavingTheDestinationAreRefused) {
    const std::wstring outside = Widen(root_);  // the destination's parent, absolute
    // substr(2) removes the first two characters, so a root of "C:\t\" leaves "\t\".
    std::string outsideNoDrive = root_.substr(2);
    const std::vector<std::wstring> refused = {
        L"../up1.txt",
        L"..\\up2.txt",
        L"a/../../up3.txt",
        L"a/..\\..\\up4.txt",
        L".. /up5.txt",
        L"... /up6.txt",
        L"/" + Widen(outsideNoDrive) + L"rooted7.txt",
        Widen(outsideNoDrive) + L"rooted8.txt",
        outside + L"absolute9.txt",
        L"C:drive10.txt",
        L"//localhost/share/unc11.txt",
        L"\\\\?\\" + outside + L"device12.txt",
        L"NUL",
        L"sub/con.txt",
        L"COM1.log",
        L"good.txt:stream",
    };
    ArchiveBuilder b;
    b.Block().File(L"first.txt", "first\n");
    for (const std::wstring& name : refused) b.File(name, "climbing\n");
    // Dots inside names and a leading "..dots" segment are not climbs and are written.
    b.File(L"..dots/x..y.txt", "dots inside names\n").File(L"last.txt", "last\n");
    const std::string archive = WriteArchive("climb.7z", b.Bytes());

    Responder r;
    r.Press(kCaption, "OK").Start();
    Outcome out = Extract(archive, dest_);
    ASSERT_TRUE(r.Wait()) << r.Error();
    ASSERT_TRUE(out.finished) << "one box only";
    std::vector<std::string> first;
    // The box lists the first five names, narrowed unit by unit since they are ASCII, and counts
    // all 16.
    for (size_t i = 0; i < 5; ++i) first.push_back(std::string(refused[i].begin(), refused[i].end()));
    EXPECT_EQ(std::vector<std::string>{SkipListText(refused.size(), first)}, Texts(r));
    EXPECT_TRUE(out.result);
    // Only first.txt, last.txt and the dotted names are written, and nothing appears beside dest.
    EXPECT_EQ((std::vector<std::string>{"climb.7z", "dest\\", "dest\\..dots\\", "dest\\..dots\\x..y.txt",
                                        "dest\\first.txt", "dest\\last.txt"}),
              ListTree(root_));
    EXPECT_EQ("dots inside names\n", FileText(dest_ + "..dots\\x..y.txt"));

    // A refused item counts as one that failed: last, it makes the result false.
    ArchiveBuilder last;
    last.Block().File(L"first.txt", "first\n").File(L"../up.txt", "climbing\n");
    const std::string lastArchive = WriteArchive("climblast.7z", last.Bytes());
    Responder again;
    again.Press(kCaption, "OK").Start();
    Outcome lastOut = Extract(lastArchive, dest_);
    ASSERT_TRUE(again.Wait()) << again.Error();
    ASSERT_TRUE(lastOut.finished);
    EXPECT_EQ(std::vector<std::string>{SkipText("../up.txt")}, Texts(again));
    EXPECT_FALSE(lastOut.result);
    // The refused ../up.txt was not written into root_.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((root_ + "up.txt").c_str()));
}

// The update's extraction also refuses every item whose path enters the
// destination's backup directory, in whatever form Windows would take for
// it; and COM¹ to LPT³ are devices as COM1 is. Refused items are counted
// apart from failed ones, and the others go on.
TEST_F(ExtractArchiveTest, NamesIntoTheKeptDirectoryOrOfSuperscriptDevicesAreRefused) {
    const std::string kept = dest_ + "Kept-1.0\\";
    ASSERT_TRUE(CreateDirectoryA(kept.c_str(), NULL));
    ASSERT_TRUE(WriteFileBytes(kept + "a.txt", "kept\n"));
    const std::vector<std::wstring> refused = {
        L"Kept-1.0/a.txt",  L"KEPT-1.0\\a.txt",   L"./kept-1.0/a.txt", L".//Kept-1.0/a.txt",
        L"Kept-1.0./a.txt", L"Kept-1.0 . /a.txt", L"Kept-1.0",         L"COM\u00B9",
        L"com\u00B2.txt",   L"LPT\u00B3",         L"sub/lpt\u00B9.log", L"Com\u00B3 .txt",
    };
    const std::vector<std::wstring> allowed = {
        L"Kept-1.0.txt", L"Kept-1.01/a.txt", L"sub/Kept-1.0/a.txt", L"COM\u2074.txt", L"LPT\u00B9x.txt",
    };
    ArchiveBuilder b;
    b.Block();
    // Interleaves allowed[0], refused[0], allowed[1], refused[1], and so on; after the fifth
    // allowed name only refused ones follow.
    for (size_t i = 0; i < std::max(refused.size(), allowed.size()); ++i) {
        if (i < allowed.size()) b.File(allowed[i], "allowed\n");
        if (i < refused.size()) b.File(refused[i], "refused\n");
    }
    const std::string archive = WriteArchive("names.7z", b.Bytes());

    Responder r;
    r.Press(kCaption, "OK").Start();
    ExtractOutcome outcome = ExtractOutcome();
    const bool finished = RunOnThread(
        [&] { ExtractArchiveKeeping(archive.c_str(), dest_.c_str(), "Kept-1.0", &outcome); }, 30000);
    ASSERT_TRUE(r.Wait()) << r.Error();
    ASSERT_TRUE(finished) << "one box only";
    std::vector<std::string> first;
    for (size_t i = 0; i < 5; ++i) {
        char ansi[256];
        // Box texts use the ANSI code page, so the expected names go through the same conversion.
        ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, refused[i].c_str(), -1, ansi, sizeof ansi, NULL, NULL), 0);
        first.push_back(ansi);
    }
    EXPECT_EQ(std::vector<std::string>{SkipListText(refused.size(), first)}, Texts(r));
    EXPECT_TRUE(outcome.opened);
    EXPECT_EQ(refused.size(), outcome.refused);
    EXPECT_EQ(0u, outcome.failed);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ("kept\n", FileText(kept + "a.txt"));
    // Kept-1.0 still holds only its own a.txt, unchanged.
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, ListTree(kept));
    for (const std::wstring& name : allowed) {
        std::wstring path = Widen(dest_) + name;
        std::replace(path.begin(), path.end(), L'/', L'\\');
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << std::string(name.begin(), name.end());
    }
}

// The update reads its archive through before it changes anything: the sum
// of its files' sizes, and whether every block decodes to the CRCs it
// stores. Neither shows a box or writes anything.
TEST_F(ExtractArchiveTest, ArchiveIsSizedAndTestedWithoutWritingAnything) {
    ArchiveBuilder crc;
    crc.Block().File(L"first.txt", "first\n");
    crc.Block().File(L"sub/bad.txt", "damaged\n").WrongCrc();
    ArchiveBuilder early;
    early.Block().File(L"good.txt", "good\n");
    early.Block(ArchiveBuilder::kLzmaEndingEarly)
        .File(L"one.txt", "the first file\n")
        .NoCrc()
        .File(L"two.txt", "the second file\n")
        .NoCrc();
    uint64_t many = 0;
    for (int n = 0; n < 300; ++n) many += SmallFile(n).size();
    struct Case {
        const char* what;
        std::string archive;
        bool opens;
        uint64_t size;
        bool decodes;
    };
    // Each size is the sum of the files' sizes: tree 6 + 6 = 12, crc "first\n" + "damaged\n" = 6 +
    // 8 = 14, and early 5 + 15 + 16 = 36. A failed decode still reports the size, while an archive
    // that does not open leaves it at 0.
    const Case cases[] = {
        {"files in directories", Fixture("tree.7z"), true, 12, true},
        {"a directory item", Fixture("dir.7z"), true, 6, true},
        {"an empty file", Fixture("empty.7z"), true, 5, true},
        {"300 files in one solid block", Fixture("many.7z"), true, many, true},
        {"a stored CRC that does not match, in a later block", WriteArchive("crc.7z", crc.Bytes()), true, 14, false},
        {"a block whose stream ends early, without CRCs", WriteArchive("early.7z", early.Bytes()), true, 36, false},
        {"not a 7z archive", Fixture("notarchive.7z"), false, 0, false},
        {"missing", root_ + "missing.7z", false, 0, false},
    };
    const std::vector<std::string> before = ListTree(root_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t size = 0;
        bool opens = false, decodes = false;
        ASSERT_TRUE(RunOnThread(
            [&] {
                opens = ReadArchiveSize(c.archive.c_str(), &size);
                decodes = TestArchive(c.archive.c_str());
            },
            10000))
            << "no box is expected";
        EXPECT_EQ(c.opens, opens);
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.decodes, decodes);
    }
    // Neither call created or removed anything under root_.
    EXPECT_EQ(before, ListTree(root_));
}

TEST_F(ExtractArchiveTest, PrefixGoesThroughTheAnsiCodePage) {
    // The euro sign is byte 0x80 in code page 1252: taking bytes as units
    // would name another directory.
    ASSERT_EQ(1252u, GetACP()) << "the test needs the ANSI code page 1252";
    // The last character is the euro sign, U+20AC; lossy would mean that the code page cannot
    // represent it.
    const wchar_t wideName[] = L"Spiel\x20AC";
    char ansiName[32];
    BOOL lossy = FALSE;
    ASSERT_NE(0, WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wideName, -1, ansiName, sizeof ansiName, NULL,
                                     &lossy));
    ASSERT_FALSE(lossy);
    const std::string dest = root_ + ansiName + "\\";
    ASSERT_TRUE(CreateDirectoryA(dest.c_str(), NULL));

    Outcome out = Extract(Fixture("tree.7z"), dest);
    ASSERT_TRUE(out.finished) << "no box is expected";
    EXPECT_TRUE(out.result);
    EXPECT_EQ((std::vector<std::string>{"a\\", "a\\b\\", "a\\b\\c.txt", "d.txt"}), ListTree(dest));
    // Looking the file up through the wide API shows that the directory really carries the euro
    // name.
    const std::wstring wide = Widen(root_) + wideName + L"\\d.txt";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(wide.c_str()));
}

// A null archive or destination, or a destination of MAX_PATH bytes, raises an assertion box that
// names the failed check. After Ignore and No, the result is false and dest stays empty.
TEST_F(ExtractArchiveTest, BadArgumentsAreReportedAndNothingIsWritten) {
    // root_, then x's, then a backslash make exactly MAX_PATH bytes: a 30-byte root gets 229 x's,
    // and 30 + 229 + 1 = 260.
    const std::string tooLong = root_ + std::string(MAX_PATH - root_.size() - 1, 'x') + "\\";
    ASSERT_EQ(static_cast<size_t>(MAX_PATH), tooLong.size());
    const std::string archive = Fixture("tree.7z");
    struct Case {
        const char* what;
        const char* archive;
        const char* destination;
        const char* check;
    };
    const Case cases[] = {
        {"no archive path", NULL, dest_.c_str(), "ArchivePathname && DestinationDir"},
        {"no destination", archive.c_str(), NULL, "ArchivePathname && DestinationDir"},
        {"destination of MAX_PATH bytes", archive.c_str(), tooLong.c_str(), "strlen(DestinationDir) < MAX_PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Responder r;
        r.Press("Assert!", "Ignore").Press("Ignore Assert", "No").Start();
        Outcome out = Extract(c.archive, c.destination);
        ASSERT_TRUE(r.Wait()) << r.Error();
        ASSERT_TRUE(out.finished);
        EXPECT_EQ(c.check, CheckedExpression(r.Seen()[0].text));
        EXPECT_FALSE(out.result);
        EXPECT_EQ(std::vector<std::string>{"dest\\"}, ListTree(root_));
    }
}

}  // namespace
