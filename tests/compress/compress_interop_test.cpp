// Blobs exchanged with Debian's xz and gzip (interop.py): Decompress reads
// what the tools wrote, xz's LZMA-alone with its unknown size and end marker
// included, and Compress writes blobs that interop.py then has the tools read.
#include <windows.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "assertreports.h"
#include "gtest/gtest.h"
#include "guardedmemory.h"
#include "responder.h"
#include "tarnkellib/misc/compress.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

typedef std::vector<unsigned char> Bytes;

// The fixture directory that interop.py made, as Wine sees it.
std::string FixturePath(const std::string& name) {
    const char* dir = getenv("COMPRESS_FIXTURES");
    std::string path = std::string("Z:") + (dir ? dir : "") + "/" + name;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

Bytes ReadFixture(const std::string& name) {
    std::string text;
    EXPECT_TRUE(ReadFileBytes(FixturePath(name), &text)) << name;
    return Bytes(text.begin(), text.end());
}

std::vector<std::vector<std::string>> ReadList(const std::string& name) {
    std::string text;
    EXPECT_TRUE(ReadFileBytes(FixturePath(name), &text)) << name;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

TEST(CompressInterop, ReadsBlobsOfDebianTools) {
    compresstest::EndProgramOnCrash();
    CaptureReports();
    const auto blobs = ReadList("tools.list");
    ASSERT_FALSE(blobs.empty());
    for (const auto& fields : blobs) {
        ASSERT_EQ(2u, fields.size());
        SCOPED_TRACE(fields[0]);
        const Bytes blob = ReadFixture(fields[0]);
        const Bytes want = ReadFixture(fields[1]);
        Bytes out;
        EXPECT_TRUE(Decompress(out, blob.data(), (uint32_t)blob.size()));
        EXPECT_EQ(want.size(), out.size());
        EXPECT_TRUE(out == want);
    }
    EXPECT_TRUE(TakeReports().empty());
}

// Every input that fits its working buffer: all but the tiny ones, which
// the working buffers are too small for by design.
TEST(CompressInterop, WritesBlobsForDebianTools) {
    compresstest::EndProgramOnCrash();
    const auto inputs = ReadList("inputs.list");
    ASSERT_FALSE(inputs.empty());
    int written = 0;
    for (const auto& fields : inputs) {
        SCOPED_TRACE(fields[0]);
        const Bytes data = ReadFixture(fields[0]);
        if (data.size() < 1000) continue;
        const char* const extensions[] = {".lzma", ".gz"};
        for (int method = 0; method <= 1; ++method) {
            Bytes blob;
            ASSERT_TRUE(Compress(blob, data.data(), (uint32_t)data.size(), method));
            EXPECT_TRUE(WriteFileBytes(FixturePath("ours/" + fields[0] + extensions[method]),
                                       std::string(blob.begin(), blob.end())));
            ++written;
        }
    }
    EXPECT_EQ(6, written);
}

}  // namespace
