/*
 * Tests tarnkellib's disk path checks, its newline test, ReadStream over a memory block and over a
 * stdio FILE, and LineReader over a block. DiskTest builds a fresh temp directory holding a file
 * and a subdirectory. StreamTest writes the same ten bytes to a file, so memory and file streams
 * can be compared on identical data. Assertion reports raised by the functions under test are
 * gathered after CaptureReports. TakeReports then lets each test check exactly which reports
 * appeared, matching each by its prefix built with ReportOf.
 */
#include <windows.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "responder.h"
#include "tarnkellib/misc/fileutils.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

// SetUp starts capturing reports before any call under test, so every report the path checks raise
// can be counted. The temp directory holds "file.txt" with the bytes "data" and an empty directory
// "sub".
class DiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureReports();
        dir_ = MakeTempDir("diskutils");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(WriteFileBytes(dir_ + "file.txt", "data"));
        ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    }
    std::string dir_;  // ends in '\'
};

TEST_F(DiskTest, FilesAndDirectories) {
    // noSep drops the trailing '\'. forward replaces every '\' with '/', so both separators are
    // exercised on the same real directory.
    std::string noSep = dir_.substr(0, dir_.size() - 1);
    std::string forward = noSep;
    for (char& c : forward)
        if (c == '\\') c = '/';
    struct Case {
        std::string path;
        bool file, directory;
    };
    // A file named with a trailing separator of either kind is neither a file nor a directory. A
    // directory counts with or without either separator, as do drive roots. The empty path is
    // neither.
    const Case cases[] = {
        {dir_ + "file.txt", true, false},
        {dir_ + "file.txt\\", false, false},
        {dir_ + "file.txt/", false, false},
        {dir_ + "sub", false, true},
        {dir_ + "sub\\", false, true},
        {dir_ + "sub/", false, true},
        {forward + "/sub/", false, true},
        {noSep, false, true},
        {dir_, false, true},
        {noSep + "/", false, true},
        {dir_ + "missing", false, false},
        {dir_ + "missing\\", false, false},
        {dir_ + "sub\\missing.txt", false, false},
        {"", false, false},
        {"C:\\", false, true},
        {"C:/", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.file, IsDiskFile(c.path.c_str()));
        EXPECT_EQ(c.directory, IsDiskDirectory(c.path.c_str()));
    }
    // None of these paths, the empty one included, raises a report; only NULL does, as the next
    // test shows.
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(DiskTest, NullPathIsReportedAndFalse) {
    EXPECT_FALSE(IsDiskFile(NULL));
    EXPECT_FALSE(IsDiskDirectory(NULL));
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(2u, reports.size());
    // Each of the two calls gives exactly one report, and its text starts with the check on
    // "path".
    for (const std::string& r : reports) EXPECT_EQ(0u, r.find(ReportOf("path"))) << r;
}

TEST_F(DiskTest, LongPaths) {
    // The longest path the system takes, 259 bytes, names a real file.
    std::string longDir = dir_ + std::string(240 - dir_.size(), 'd');
    ASSERT_TRUE(CreateDirectoryA(longDir.c_str(), NULL)) << GetLastError();
    // longDir is 240 bytes, so the file name gets 259 - 240 - 1 = 18 'f's after the '\', for 240 +
    // 1 + 18 = 259 bytes.
    std::string longFile = longDir + "\\" + std::string(259 - longDir.size() - 1, 'f');
    ASSERT_EQ(259u, longFile.size());
    ASSERT_TRUE(WriteFileBytes(longFile, "x"));
    EXPECT_TRUE(IsDiskFile(longFile.c_str()));
    EXPECT_FALSE(IsDiskDirectory(longFile.c_str()));
    // With its separator the directory path is 241 bytes, well inside the limit.
    EXPECT_TRUE(IsDiskDirectory((longDir + "\\").c_str()));

    // Longer paths name nothing, whatever their end; a trailing separator
    // on a path far larger than the stack must not be copied onto it.
    std::string tooLong = longFile + "g";
    std::string huge(16 * 1024 * 1024, 'h');
    // tooLong is 260 bytes. The 300 'x' case ends in '/' rather than '\'. The 16 MiB cases check
    // that a huge path, with or without a trailing separator, is simply refused.
    const std::string paths[] = {tooLong, tooLong + "\\", std::string(300, 'x') + "/", huge, huge + "\\"};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p.size());
        EXPECT_FALSE(IsDiskFile(p.c_str()));
        EXPECT_FALSE(IsDiskDirectory(p.c_str()));
    }
    EXPECT_TRUE(TakeReports().empty());
}

TEST(LineBreaks, IsNewline) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        // Only byte values 10 (LF) and 13 (CR) are newlines; every other value up to 255 is not.
        EXPECT_EQ(c == 10 || c == 13, IsNewline(static_cast<unsigned char>(c)));
    }
}

// The ten bytes both kinds of stream read in these tests.
const unsigned char kData[10] = {0x41, 0xFF, 0x80, 0x7F, 0x00, 5, 6, 7, 8, 9};

// The file is opened in binary mode, so stdio does no newline translation on the ten bytes.
// TearDown closes it only if SetUp got as far as opening it.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = MakeTempDir("readstream");
        ASSERT_FALSE(dir.empty());
        path_ = dir + "ten.bin";
        ASSERT_TRUE(WriteFileBytes(path_, std::string(reinterpret_cast<const char*>(kData), sizeof kData)));
        file_ = fopen(path_.c_str(), "rb");
        ASSERT_TRUE(file_ != NULL);
    }
    void TearDown() override {
        if (file_) fclose(file_);
    }
    std::string path_;
    FILE* file_ = NULL;
};

TEST_F(StreamTest, MemorySeeks) {
    struct Case {
        int32_t offset;
        int origin;
        int want;     // Seek's result
        int32_t at;   // Tell after it; every case starts at 4
    };
    // Origin 0, 1 and 2 count from the start, the current position and the end; any other origin
    // fails. A target outside 0..10 returns -1 and leaves the position at 4. For example, 7 from
    // the current position gives 11 and fails, while 6 gives 10, the end, and succeeds. The
    // INT_MAX and INT_MIN cases check that the sum cannot wrap back into range.
    const Case cases[] = {
        {10, 0, 0, 10},  {0, 2, 0, 10},  {0, 0, 0, 0},   {-3, 2, 0, 7},  {-10, 2, 0, 0},
        {3, 1, 0, 7},    {-4, 1, 0, 0},  {6, 1, 0, 10},  {0, 1, 0, 4},
        {11, 0, -1, 4},  {-1, 0, -1, 4}, {1, 2, -1, 4},  {-11, 2, -1, 4}, {7, 1, -1, 4}, {-5, 1, -1, 4},
        {INT_MAX, 0, -1, 4}, {INT_MIN, 0, -1, 4}, {INT_MAX, 1, -1, 4}, {INT_MIN, 1, -1, 4},
        {INT_MAX, 2, -1, 4}, {INT_MIN, 2, -1, 4},
        {0, 3, -1, 4},   {0, -1, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        ReadStream s(kData, sizeof kData);
        ASSERT_EQ(0, s.Seek(4, 0));
        EXPECT_EQ(c.want, s.Seek(c.offset, c.origin));
        EXPECT_EQ(c.at, s.Tell());
        // The next byte is the one at that position.
        EXPECT_EQ(c.at < 10 ? static_cast<signed char>(kData[c.at]) : -1, s.GetChar());
    }
}

TEST_F(StreamTest, MemoryReads) {
    ReadStream s(kData, sizeof kData);
    unsigned char got[16];
    memset(got, '#', sizeof got);
    EXPECT_TRUE(s.Read(got, 0));
    EXPECT_EQ(0, s.Tell());
    // A memory Read is all or nothing: asking for more than remains copies nothing and does not
    // move the position.
    EXPECT_FALSE(s.Read(got, 11)) << "more than the block";
    EXPECT_EQ('#', got[0]) << "nothing copied";
    EXPECT_EQ(0, s.Tell());
    EXPECT_TRUE(s.Read(got, 9));
    EXPECT_EQ(0, memcmp(got, kData, 9));
    EXPECT_EQ('#', got[9]);
    EXPECT_EQ(9, s.Tell());
    EXPECT_FALSE(s.Read(got, 2));
    EXPECT_EQ(9, s.Tell());
    EXPECT_TRUE(s.Read(got, 1)) << "the last byte";
    EXPECT_EQ(9, got[0]);
    EXPECT_FALSE(s.Read(got, 1));
    EXPECT_EQ(10, s.Tell());
    // Reading 0 bytes succeeds even at the end of the block.
    EXPECT_TRUE(s.Read(got, 0)) << "nothing, at the end";
}

// Bytes come back as signed chars: 0xFF is -1, like the end of the data.
TEST_F(StreamTest, GetCharFromMemoryAndFile) {
    // 0x41 is 65, 0xFF is -1, 0x80 is -128 and 0x7F is 127. The two trailing -1s show that reading
    // past the end keeps returning -1 without moving Tell beyond 10.
    const int want[] = {65, -1, -128, 127, 0, 5, 6, 7, 8, 9, -1, -1};
    ReadStream memory(kData, sizeof kData);
    ReadStream file(file_);
    for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i], memory.GetChar());
        EXPECT_EQ(want[i], file.GetChar());
    }
    EXPECT_EQ(10, memory.Tell());
    EXPECT_EQ(10, file.Tell());
}

TEST_F(StreamTest, FileSeeksAndReads) {
    ReadStream s(file_);
    unsigned char got[16];
    // Unlike the memory stream, a file Read of 0 bytes is a failure.
    EXPECT_FALSE(s.Read(got, 0)) << "fread reports no item for 0 bytes";
    EXPECT_EQ(0, s.Seek(-3, 2));
    EXPECT_EQ(7, s.Tell());
    EXPECT_TRUE(s.Read(got, 3));
    EXPECT_EQ(0, memcmp(got, kData + 7, 3));
    EXPECT_FALSE(s.Read(got, 1));
    EXPECT_EQ(0, s.Seek(2, 0));
    EXPECT_FALSE(s.Read(got, 9)) << "one item of 9 bytes, only 8 left";
    EXPECT_NE(0, s.Seek(-1, 0)) << "before the start";
    EXPECT_EQ(0, s.Seek(4, 0));
    EXPECT_EQ(0, s.Seek(-2, 1));
    EXPECT_EQ(2, s.Tell());
    // 4 - 2 = 2, and kData[2] is 0x80, read as -128.
    EXPECT_EQ(-128, s.GetChar());
    // Past the end a file stream may stand, as stdio allows; it reads nothing there.
    EXPECT_EQ(0, s.Seek(20, 0));
    EXPECT_EQ(20, s.Tell());
    EXPECT_EQ(-1, s.GetChar());
}

TEST(ReadStreamEmpty, NeitherFileNorBlock) {
    ReadStream none(static_cast<FILE*>(NULL));
    ReadStream noBlock(NULL, 10);
    // A NULL FILE and a NULL block, even with a size of 10, both act as no source: every call
    // fails, and Seek and Tell give -1.
    for (ReadStream* s : {&none, &noBlock}) {
        unsigned char got[4];
        EXPECT_FALSE(s->Read(got, 0));
        EXPECT_FALSE(s->Read(got, 1));
        EXPECT_EQ(-1, s->GetChar());
        EXPECT_EQ(-1, s->Seek(0, 0));
        EXPECT_EQ(-1, s->Tell());
    }
    // An empty block is a block: it stands at 0 and reads nothing more.
    const char empty[1] = {'x'};
    // A zero-length block over a real pointer is a valid source at 0; only seeks to 0 succeed.
    ReadStream zero(empty, 0);
    unsigned char got[4];
    EXPECT_TRUE(zero.Read(got, 0));
    EXPECT_EQ(-1, zero.GetChar());
    EXPECT_EQ(0, zero.Seek(0, 2));
    EXPECT_EQ(-1, zero.Seek(1, 0));
    EXPECT_EQ(0, zero.Tell());
}

// result is GetLine's return value and text the string expected in the buffer after that call.
struct Line {
    uint32_t result;
    const char* text;
};

struct LineCase {
    std::string data;
    uint32_t bufferSize;
    std::vector<Line> lines;  // the calls until the first 0 at the end
};

TEST(LineReaderTest, Lines) {
    // An unbroken line returns its byte count, so "a\0b" returns 3 while the buffer shows "a". A
    // line cut short returns bufferSize and holds bufferSize - 1 bytes, so "abcdef" with 4 gives
    // "abc" (4) and then "def" (3). Runs of CR and LF between lines collapse into one break. A
    // leading break still gives an empty line with result 0, so a 0 alone does not mark the end.
    const LineCase cases[] = {
        {std::string("ab\r\n\r\ncd"), 16, {{2, "ab"}, {2, "cd"}}},
        {std::string("a\rb\nc\r\nd\n\re"), 16, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {1, "e"}}},
        {std::string("abc\n\n\n\ndef\r\r"), 16, {{3, "abc"}, {3, "def"}}},
        {std::string("last line without a break"), 64, {{25, "last line without a break"}}},
        {std::string("abcdef"), 4, {{4, "abc"}, {3, "def"}}},
        {std::string("abcdef"), 7, {{6, "abcdef"}}},
        {std::string("abcdef"), 6, {{6, "abcde"}, {1, "f"}}},
        {std::string("abcdefgh\nij"), 4, {{4, "abc"}, {4, "def"}, {2, "gh"}, {2, "ij"}}},
        {std::string("abc\nabcd"), 4, {{3, "abc"}, {4, "abc"}, {1, "d"}}},
        {std::string("ab"), 2, {{2, "a"}, {1, "b"}}},
        // A leading break gives an empty first line, then the next one.
        {std::string("\nabc"), 16, {{0, ""}, {3, "abc"}}},
        {std::string("\r\n\r\nabc\n"), 16, {{0, ""}, {3, "abc"}}},
        // Only CR and LF break lines.
        {std::string("a\tb\x0B" "c\x0C" "d\x85\x8D" "e"), 16, {{10, "a\tb\x0B" "c\x0C" "d\x85\x8D" "e"}}},
        {std::string("a\0b\nc", 5), 16, {{3, "a"}, {1, "c"}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.data + " with " + std::to_string(c.bufferSize));
        // Bytes past the size given are never written.
        std::vector<char> buffer(c.bufferSize + 8, '#');
        LineReader reader(c.data.data(), static_cast<uint32_t>(c.data.size()));
        for (const Line& want : c.lines) {
            EXPECT_EQ(want.result, reader.GetLine(buffer.data(), c.bufferSize));
            // strlen + 1 includes the terminating NUL in the comparison.
            EXPECT_EQ(0, memcmp(want.text, buffer.data(), strlen(want.text) + 1)) << "got " << buffer.data();
            EXPECT_EQ(std::string(8, '#'), std::string(buffer.end() - 8, buffer.end()));
        }
        EXPECT_EQ(0u, reader.GetLine(buffer.data(), c.bufferSize)) << "the end";
        EXPECT_EQ(0u, reader.GetLine(buffer.data(), c.bufferSize)) << "stays at the end";
    }
}

TEST(LineReaderTest, EmptyBlocks) {
    char buffer[8] = "#######";
    LineReader none(NULL, 0);
    EXPECT_EQ(0u, none.GetLine(buffer, sizeof buffer));
    LineReader nullWithSize(NULL, 100);
    EXPECT_EQ(0u, nullWithSize.GetLine(buffer, sizeof buffer));
    const char text[] = "abc";
    LineReader empty(text, 0);
    EXPECT_EQ(0u, empty.GetLine(buffer, sizeof buffer));
    // A reader with nothing to read returns 0 without writing even a NUL.
    EXPECT_EQ('#', buffer[0]) << "nothing stored at the end";
}

TEST(LineReaderTest, BuffersTooSmallAreRefused) {
    CaptureReports();
    const char text[] = "abc\ndef";
    LineReader reader(text, 7);
    char one[2] = {'#', '#'};
    // A one-byte buffer is refused, yet its first byte is set to NUL and nothing past it is
    // touched.
    EXPECT_EQ(0u, reader.GetLine(one, 1));
    EXPECT_EQ(0, one[0]);
    EXPECT_EQ('#', one[1]);
    EXPECT_EQ(0u, reader.GetLine(NULL, 16));
    EXPECT_EQ(0u, reader.GetLine(one, 0));
    EXPECT_EQ(0, one[0]);
    // One report for each of the three refused calls.
    EXPECT_EQ(3u, TakeReports().size());
    // No progress was made: the first line is still there.
    char buffer[16];
    EXPECT_EQ(3u, reader.GetLine(buffer, sizeof buffer));
    EXPECT_STREQ("abc", buffer);
    EXPECT_TRUE(TakeReports().empty());
}

TEST(LineReaderTest, PointersOutOfOrderAreReported) {
    CaptureReports();
    const char text[] = "abc\ndef";
    LineReader reader(text, 3);
    // endline and line are public, so the reader can be put in a state where endline lies past
    // end.
    reader.endline = text + 7;  // past the end
    char buffer[16] = "#";
    EXPECT_EQ(0u, reader.GetLine(buffer, sizeof buffer));
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find(ReportOf("(line <= endline) && (endline <= end)"))) << reports[0];
    // GetLine reports the broken order once, returns 0 and leaves line where it was.
    EXPECT_EQ(text, reader.line) << "the reader did not move";
}

}  // namespace
