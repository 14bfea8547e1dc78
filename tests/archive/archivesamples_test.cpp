// Archives made by CompressArchive from real files. Each case keeps its
// archive and a list of what it must hold in build/archive-samples/, where
// check_samples.py has Debian's 7z test and list them once every case has run.
#include "archiveupdate.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivetest.h"
#include "archivewriter.h"
#include "gtest/gtest.h"
#include "responder.h"

using namespace archivetest;
using namespace testsupport;

namespace {

const char kSignature[] = "7z\xBC\xAF\x27\x1C";

// One sample: its source files under <case>.src\, its archive <case>.7z and
// the list <case>.expect, one item a line: "file\t<name>\t<source>" (the
// source relative to the samples directory), "dir\t<name>", or
// "nodata\t<name>" for an item whose contents must not be there. Names and
// sources are UTF-8, as Linux sees them.
class Sample {
public:
    explicit Sample(const std::string& name) : name_(name) {
        root_ = ExeDir() + "..\\archive-samples\\";
        CreateDirectoryA(root_.c_str(), NULL);
        DeleteFileA((root_ + name_ + ".7z").c_str());
        DeleteFileA((root_ + name_ + ".expect").c_str());
        RemoveTree(root_ + name_ + ".src");
        CreateDirectoryA(Source("").c_str(), NULL);
    }

    // The path of a source, in the ANSI code page.
    std::string Source(const std::string& relative) const { return root_ + name_ + ".src\\" + relative; }
    // The names CompressArchive is given, in order.
    const std::vector<std::string>& Names() const { return names_; }

    // A file packed under its bare name with its contents.
    void File(const std::string& relative, const std::string& content) {
        EXPECT_TRUE(WriteFileBytes(Source(relative), content)) << relative;
        std::string source = name_ + ".src/" + relative;
        for (char& c : source)
            if (c == '\\') c = '/';
        Expect("file", relative, "\t" + Utf8(Decode(source, CP_ACP)));
    }
    // A file packed under a bound: its item must hold `packed`, which the
    // case keeps under packed\ with the same bare name.
    void BoundFile(const std::string& relative, const std::string& content, unsigned long long bound,
                   const std::string& packed) {
        EXPECT_TRUE(WriteFileBytes(Source(relative), content)) << relative;
        const std::string bare = relative.substr(relative.find_last_of('\\') + 1);
        CreateDirectoryA(Source("packed").c_str(), NULL);
        EXPECT_TRUE(WriteFileBytes(Source("packed\\" + bare), packed));
        Expect("file", relative, "\t" + Utf8(Decode(name_ + ".src/packed/" + bare, CP_ACP)));
        bounds_.back() = bound;
    }
    // A file whose item, if there is one, must hold none of its contents.
    void FileWithoutData(const std::string& relative, const std::string& content) {
        EXPECT_TRUE(WriteFileBytes(Source(relative), content)) << relative;
        Expect("nodata", relative, "");
    }
    // A directory, packed as a directory item. Not named: only made.
    void Dir(const std::string& relative, bool named) {
        CreateDirectoryA(Source(relative).c_str(), NULL);
        if (named) Expect("dir", relative, "");
    }
    void Missing(const std::string& relative) {
        names_.push_back(Source(relative));
        bounds_.push_back(kWholeFile);
    }

    // Packs the names and keeps the archive with its expectations.
    std::vector<unsigned char> Pack() {
        std::vector<const char*> pointers;
        for (const std::string& n : names_) pointers.push_back(n.c_str());
        std::vector<unsigned char> data;
        EXPECT_TRUE(CompressArchive(data, pointers.data(), (unsigned)pointers.size(), bounds_.data()));
        EXPECT_GE(data.size(), 32u);
        EXPECT_EQ(std::string(kSignature, 6), std::string(data.begin(), data.begin() + std::min<size_t>(6, data.size())));
        EXPECT_TRUE(WriteFileBytes(root_ + name_ + ".7z", std::string(data.begin(), data.end())));
        EXPECT_TRUE(WriteFileBytes(root_ + name_ + ".expect", expect_));
        return data;
    }

private:
    void Expect(const char* kind, const std::string& relative, const std::string& rest) {
        const std::string bare = relative.substr(relative.find_last_of('\\') + 1);
        expect_ += std::string(kind) + "\t" + Utf8(Decode(bare, CP_ACP)) + rest + "\n";
        names_.push_back(Source(relative));
        bounds_.push_back(kWholeFile);
    }

    std::string name_;
    std::string root_;
    std::string expect_;
    std::vector<std::string> names_;
    std::vector<unsigned long long> bounds_;
};

class ArchiveSamples : public ::testing::Test {
protected:
    void SetUp() override { PrepareArchiveLibrary(); }
};

TEST_F(ArchiveSamples, TwoOfThreeNamesWhenTheSecondIsMissing) {
    Sample s("two_of_three");
    s.File("game.dmp", SampleBytes(300000, 10));
    s.Missing("missing.txt");
    s.File("game.log", "[12:00:01] level loaded\r\n[12:00:07] crash\r\n");
    s.Pack();
}

TEST_F(ArchiveSamples, EmptySmallAndLargeFiles) {
    Sample s("sizes");
    s.File("empty.txt", "");
    s.File("one.bin", "\x7f");
    s.File("large.dmp", SampleBytes(5 << 20, 11));
    EXPECT_LT(s.Pack().size(), (size_t)(5 << 20)) << "compressed";
}

TEST_F(ArchiveSamples, DirectoryNameGivesADirectoryItemOnly) {
    Sample s("directory");
    s.Dir("logs", true);
    ASSERT_TRUE(WriteFileBytes(s.Source("logs\\old.log"), "not packed: only the directory item is"));
    s.File("note.txt", "a note");
    s.Pack();
}

TEST_F(ArchiveSamples, LockedFileIsPackedWithoutItsData) {
    Sample s("locked");
    const std::string secret = "the description, held by a process that shares nothing";
    s.File("game.dmp", SampleBytes(200000, 12));
    s.FileWithoutData("game.dmp.txt", secret);
    s.File("game.log", "log");
    HANDLE locked = CreateFileA(s.Source("game.dmp.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, locked);
    const std::vector<unsigned char> data = s.Pack();
    CloseHandle(locked);
    EXPECT_EQ(std::string::npos, std::string(data.begin(), data.end()).find(secret));
}

TEST_F(ArchiveSamples, AFileLongerThanItsBoundIsPackedAsItsTailFromALineOrCharacterStart) {
    // Thirty lines of 20 bytes each: line n starts at byte 20 * n.
    std::string lines;
    for (int n = 0; n < 30; ++n) {
        char line[32];
        snprintf(line, sizeof line, "[00:%02d] log line%02d\r\n", n, n);
        ASSERT_EQ(20u, strlen(line));
        lines += line;
    }
    const std::string unbroken(600, 'x');
    const auto repeat = [](const char* character, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += character;
        return text;
    };
    const char* const euro = "\xE2\x82\xAC";
    const std::string euros = repeat(euro, 200);                // 600 bytes, 3 a character
    const std::string faces = repeat("\xF0\x9F\x98\x80", 150);  // 600 bytes, 4 a character
    const std::string continuations(600, '\x80');               // no UTF-8 at all
    // One line feed, the line after it starting at byte 90001 of 90301.
    const std::string oneLine = repeat(euro, 30000) + "\n" + repeat(euro, 100);
    const size_t lineStart = 90001;
    const auto note = [](size_t leftOut, size_t kept) {
        return "[MorvatilHelper: the first " + std::to_string(leftOut) + " bytes of this file were left out; its last " +
               std::to_string(kept) + " bytes follow]\r\n";
    };
    const auto tailFrom = [&note](const std::string& content, size_t start) {
        return note(start, content.size() - start) + content.substr(start);
    };
    struct Case {
        const char* name;
        const std::string& content;
        unsigned long long bound;
        std::string packed;
    };
    const Case cases[] = {
        // The last 110 bytes begin in the middle of line 24: the tail starts with line 25.
        {"tail_mid_line", lines, 110, note(500, 100) + lines.substr(500)},
        {"tail_at_a_line_start", lines, 100, note(500, 100) + lines.substr(500)},
        // No line starts near the cut: the bound cuts where it falls.
        {"tail_without_line_ends", unbroken, 100, note(500, 100) + unbroken.substr(500)},
        {"at_its_bound_whole", lines, 600, lines},
        {"below_its_bound_whole", lines, 601, lines},
        // UTF-8 text is not cut inside a character: with no line start near
        // the cut, the tail starts at the first character that starts there.
        {"utf8_cut_at_a_character", euros, 99, tailFrom(euros, 501)},
        {"utf8_cut_before_a_last_byte", euros, 100, tailFrom(euros, 501)},
        {"utf8_cut_after_a_lead_byte", euros, 101, tailFrom(euros, 501)},
        {"utf8_cut_after_a_four_byte_lead", faces, 99, tailFrom(faces, 504)},
        // Not UTF-8: the cut moves past no more bytes than a character has.
        {"not_utf8_cut_moves_three_bytes_at_most", continuations, 100, tailFrom(continuations, 503)},
        // The reach of the line search: a line that starts 65,535 bytes after
        // the cut starts the tail; one 65,536 bytes after it does not.
        {"line_start_64k_less_one_after_the_cut", oneLine, oneLine.size() - (lineStart - 65535),
         tailFrom(oneLine, lineStart)},
        {"line_start_64k_after_the_cut", oneLine, oneLine.size() - (lineStart - 65536),
         tailFrom(oneLine, lineStart - 65536)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s(c.name);
        // The bound is the log's alone: the dump beside it goes whole.
        s.File("game.dmp", SampleBytes(3000, 14));
        s.BoundFile("game.log", c.content, c.bound, c.packed);
        s.Pack();
    }
}

TEST_F(ArchiveSamples, TwoFilesWithOneBareName) {
    Sample s("same_name");
    s.Dir("first", false);
    s.Dir("second", false);
    s.File("first\\same.txt", "from the first directory");
    s.File("second\\same.txt", "from the second directory, longer");
    s.Pack();
}

TEST_F(ArchiveSamples, HighBytesInNamesAreAnsi) {
    Sample s("ansi_names");
    // Bytes of the ANSI code page that are no valid UTF-8: a UTF-8 reading
    // would not even find these files.
    const std::string first = "\xC4rger \xE9t\xE9.txt";
    ASSERT_NE(Decode(first, CP_ACP), Decode(first, CP_UTF8));
    s.Dir("d\xFCr", false);
    s.File(first, "first");
    s.File("d\xFCr\\x\xF6\xA7.bin", SampleBytes(4000, 13));

    // What the handler is told, before the archive is made.
    CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
    CMyComPtr<IArchiveUpdateCallback2> callback(created);
    const char* pointers[] = {s.Names()[0].c_str(), s.Names()[1].c_str()};
    ASSERT_EQ(2u, created->AddFiles(pointers, 2));
    EXPECT_EQ(Decode(first, CP_ACP), std::wstring(created->ItemList[0].Name.Ptr()));
    EXPECT_EQ(Decode("x\xF6\xA7.bin", CP_ACP), std::wstring(created->ItemList[1].Name.Ptr()));
    s.Pack();
}

}  // namespace
