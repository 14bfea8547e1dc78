// Compress and Decompress in process: the blobs they write, their working
// buffers, how they fail, what Decompress makes of damaged and forged blobs,
// and a fuzz run whose every input ends at a no-access page.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LzmaDec.h"
#include "assertreports.h"
#include "blobs.h"
#include "guardedmemory.h"
#include "gtest/gtest.h"
#include "tarnkellib/misc/compress.h"
#include "zlib.h"

using namespace compresstest;
using namespace tarnkellib;
using namespace testsupport;

// This program's LogPrintf takes the place of the library's empty one, so
// that the tests can read what Compress logs.
namespace {
// The lock guards Logged because CallsOnSeveralThreadsAtOnce runs Compress on four threads, and
// they may log at the same time.
SRWLOCK LoggedLock = SRWLOCK_INIT;
std::vector<std::string> Logged;  // "<channel>:<text>"

// The swap takes every line and leaves Logged empty in one locked step; SetUp uses this to throw
// away lines from earlier tests.
std::vector<std::string> TakeLogged() {
    std::vector<std::string> taken;
    AcquireSRWLockExclusive(&LoggedLock);
    taken.swap(Logged);
    ReleaseSRWLockExclusive(&LoggedLock);
    return taken;
}
}  // namespace

namespace tarnkellib {
// Text longer than 511 characters is cut off by vsnprintf. Each line is stored behind its channel
// number; for example, channel 0 and "Failed to compress: 7\n" give "0:Failed to compress: 7\n".
void __cdecl LogPrintf(int channel, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    AcquireSRWLockExclusive(&LoggedLock);
    Logged.push_back(std::to_string(channel) + ":" + text);
    ReleaseSRWLockExclusive(&LoggedLock);
}
}  // namespace tarnkellib

namespace {

// These bytes are put in dst before a call, so the test can see whether the call appends to dst,
// replaces it or leaves it alone.
const Bytes kHeld = {0xA1, 0xA2, 0xA3};

// The expression texts of Decompress's reports.
const char kShortBlob[] = "sizeof(header) < srclen";
const char kGzipUnfinished[] = "ret == Z_STREAM_END";
const char kStreamUnfinished[] = "streamEnded";
// The verify expressions include their leading space; they must match the report text exactly,
// because TakeReportedExpressions copies it unchanged.
const char kAllocateFailed[] = " verify( LzmaDec_Allocate(&state, header, LZMA_PROPS_SIZE, &Alloc) == SZ_OK )";
const char kDecodeFailed[] =
    " verify( LzmaDec_DecodeToBuf(&state, &dst[0] + outPos, &outProcessed, (uint8*)src + inPos, &inProcessed, "
    "finishMode, &status) == SZ_OK )";
const char kStoredSizeRefused[] = " verify( SizeOutput(dst, storedSize, MaxDecodedSize(srclen - kHeaderSize)) )";
const char kOutputLimitReached[] = " verify( SizeOutput(dst, next, limit) )";

// The expressions of the reports taken since the last call, in order.
std::vector<std::string> TakeReportedExpressions() {
    std::vector<std::string> expressions;
    for (const std::string& line : TakeReports()) {
        // The expression runs from the eighth character of the line up to ", File: ", or to the
        // end of the line if that marker is missing.
        const size_t end = line.find(", File: ");
        expressions.push_back(line.substr(7, end == std::string::npos ? std::string::npos : end - 7));
    }
    return expressions;
}

// A failed Compress only records a test failure; whatever blob holds at that point is returned.
Bytes Compressed(const Bytes& data, int method) {
    Bytes blob;
    EXPECT_TRUE(Compress(blob, data.data(), (uint32_t)data.size(), method)) << "method " << method;
    return blob;
}

class CompressTest : public ::testing::Test {
protected:
    void SetUp() override {
        EndProgramOnCrash();
        CaptureReports();
        // Clears the log lines left over from earlier tests, so each test sees only its own.
        TakeLogged();
    }
};

TEST_F(CompressTest, BlobsDecodeBackAndLeaveNoEndMarker) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"1,000 bytes of text", TextData(1000, 1)},
        {"one inflate chunk exactly", TextData(131072, 2)},
        {"several inflate chunks", TextData(300000, 3)},
        {"incompressible", RandomData(70000, 4)},
        {"4 MiB of zeros", Bytes(4 << 20, 0)},
    };
    for (const Case& c : cases) {
        for (int method = 0; method <= 1; ++method) {
            SCOPED_TRACE(std::string(c.name) + (method ? ", gzip" : ", LZMA-alone"));
            const uint32_t len = (uint32_t)c.data.size();
            Bytes blob;
            ASSERT_TRUE(Compress(blob, c.data.data(), len, method));
            if (method == 0) {
                // 0x5D is the standard LZMA property byte for lc 3, lp 0, pb 2. It is followed by
                // a 16 MiB dictionary and, in little-endian, the input length in the low four
                // bytes of the size field, with the upper four bytes zero.
                Bytes header = {0x5D, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
                Put32(header, 5, len);
                EXPECT_EQ(Hex(header, 13), Hex(blob, 13));
                // Without an end marker the SDK's decoder, told the size,
                // can only say the stream may have finished.
                Bytes out(len);
                SizeT outLen = len, inLen = blob.size() - 13;
                ELzmaStatus status;
                const ISzAlloc alloc = {[](ISzAllocPtr, size_t n) { return ::operator new(n); },
                                        [](ISzAllocPtr, void* p) { ::operator delete(p); }};
                EXPECT_EQ(SZ_OK, LzmaDecode(out.data(), &outLen, blob.data() + 13, &inLen, blob.data(), LZMA_PROPS_SIZE,
                                            LZMA_FINISH_END, &status, &alloc));
                EXPECT_EQ(LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK, status);
            } else {
                EXPECT_EQ("1F 8B", Hex(blob, 2));
            }

            // Whatever dst held, it ends up holding exactly the blob.
            Bytes again(kHeld);
            ASSERT_TRUE(Compress(again, c.data.data(), len, method));
            EXPECT_TRUE(again == blob);

            // gzip output goes after what dst holds; LZMA-alone replaces it.
            Bytes out(kHeld);
            ASSERT_TRUE(Decompress(out, blob.data(), (uint32_t)blob.size()));
            // For gzip, out ends as A1 A2 A3 followed by the data; for LZMA-alone, it is the data
            // alone.
            EXPECT_TRUE(out == (method ? Concat(kHeld, c.data) : c.data)) << out.size() << " bytes";
        }
    }
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_TRUE(TakeLogged().empty());
}

// The working buffer is sized once and never enlarged: a vector that starts
// empty keeps exactly that capacity, and a failed call leaves dst at it.
TEST_F(CompressTest, WorkingBufferSizes) {
    struct Case {
        int method;
        size_t len;
        bool random;
        bool compressed;
        size_t working;
    };
    const Case cases[] = {
        {1, 0, false, false, 12},
        {1, 1000, false, true, 1022},
        {1, 1000, true, false, 1022},  // the stored block and wrapper take 1,023 bytes
        {1, 229901, false, true, 232212},
        {1, 16777216, false, true, 16945000},
        {0, 1000, false, true, 2000},
        {0, 7, true, false, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + ", " + std::to_string(c.len) +
                     (c.random ? " random bytes" : " zeros"));
        const Bytes data = c.random ? RandomData(c.len, 5) : Bytes(c.len, 0);
        Bytes blob;
        EXPECT_EQ(c.compressed, Compress(blob, data.data(), (uint32_t)c.len, c.method));
        // Capacity is exact here only because blob starts empty, so the one sizing of the working
        // buffer is all it ever gets.
        EXPECT_EQ(c.working, blob.capacity());
        if (!c.compressed) {
            EXPECT_EQ(c.working, blob.size());
        }
    }
}

TEST_F(CompressTest, FailuresAndTheirLogLines) {
    const std::string noRoom = "0:Failed to compress: 7\n";
    // -5 is zlib's Z_BUF_ERROR: the gzip working buffer has no room for the whole member.
    const std::string gzipNoRoom = "0:Failed to compress: -5 \"buffer error\"\n";
    struct Case {
        const char* name;
        int method;
        Bytes data;
        const char* logged;  // NULL: nothing
        bool untouched;      // dst as it was, else at the working size
        size_t working;
    };
    // LZMA failures leave dst at twice the input (7 gives 14, 6 gives 12, 1 gives 2, 0 gives 0).
    // An unknown method returns false without logging anything or touching dst.
    const Case cases[] = {
        {"7 bytes leave one byte for the stream", 0, RandomData(7, 6), noRoom.c_str(), false, 14},
        {"6 bytes leave no room for the header", 0, RandomData(6, 6), noRoom.c_str(), false, 12},
        {"1 byte", 0, Bytes(1, 'x'), noRoom.c_str(), false, 2},
        {"nothing, LZMA-alone", 0, Bytes(), noRoom.c_str(), false, 0},
        {"nothing, gzip: 12 bytes cannot hold the 20-byte member", 1, Bytes(), gzipNoRoom.c_str(), false, 12},
        {"5 random bytes, gzip", 1, RandomData(5, 7), gzipNoRoom.c_str(), false, 18},
        {"method 2", 2, TextData(100, 8), NULL, true, 0},
        {"method -1", -1, TextData(100, 8), NULL, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes dst(kHeld);
        // Reserving 64 bytes lets the untouched cases check that capacity is unchanged as well as
        // contents.
        dst.reserve(64);
        EXPECT_FALSE(Compress(dst, c.data.data(), (uint32_t)c.data.size(), c.method));
        const std::vector<std::string> logged = TakeLogged();
        if (c.logged) {
            ASSERT_EQ(1u, logged.size());
            EXPECT_EQ(c.logged, logged[0]);
        } else {
            EXPECT_TRUE(logged.empty());
        }
        if (c.untouched) {
            EXPECT_TRUE(dst == kHeld);
            EXPECT_EQ(64u, dst.capacity());
        } else {
            EXPECT_EQ(c.working, dst.size());
        }
    }
    EXPECT_TRUE(TakeReports().empty());
}

// A length whose working buffer a vector cannot hold (2 * len wraps in 32
// bits from 2^31 on) is refused before dst is resized or src is read: src is
// 16 bytes that end at a no-access page.
TEST_F(CompressTest, RefusesLengthsWhoseWorkingBufferCannotExist) {
    GuardedMemory memory(4096);
    ASSERT_TRUE(memory.Valid());
    // src is 16 random bytes that end at a no-access page, so any read of src, even inside its 16
    // bytes, is fine but a read past them ends the program.
    const unsigned char* src = memory.Place(RandomData(16, 9));
    struct Case {
        int method;
        uint32_t len;
        const char* logged;
    };
    // The LZMA cases begin at 2^30, where twice the length is already 2^31. The gzip cases are
    // refused by the simpler test with no doubling.
    const Case cases[] = {
        {0, 0x40000000u, "0:Failed to compress: 1073741824 bytes is more than memory can hold twice\n"},
        {0, 0x80000000u, "0:Failed to compress: 2147483648 bytes is more than memory can hold twice\n"},
        {0, 0x80000010u, "0:Failed to compress: 2147483664 bytes is more than memory can hold twice\n"},
        {0, 0xFFFFFFFFu, "0:Failed to compress: 4294967295 bytes is more than memory can hold twice\n"},
        {1, 0x7F000000u, "0:Failed to compress: 2130706432 bytes is more than memory can hold\n"},
        {1, 0xFFFFFFFFu, "0:Failed to compress: 4294967295 bytes is more than memory can hold\n"},
    };
    for (const Case& c : cases) {
        const std::string name = "method " + std::to_string(c.method) + ", len " + std::to_string(c.len);
        SCOPED_TRACE(name);
        // CrashContext points into name, which lives only for this loop pass; it is reset to ""
        // after the loop so that a later crash cannot read a dead string.
        CrashContext = name.c_str();
        Bytes dst(kHeld);
        dst.reserve(64);
        EXPECT_FALSE(Compress(dst, src, c.len, c.method));
        EXPECT_TRUE(dst == kHeld);
        EXPECT_EQ(64u, dst.capacity());
        const std::vector<std::string> logged = TakeLogged();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(c.logged, logged[0]);
    }
    CrashContext = "";
}

TEST_F(CompressTest, DamagedAndForgedBlobs) {
    const Bytes text = TextData(1000, 10);
    const Bytes lzma = Compressed(text, 0);
    const Bytes gzip = Compressed(text, 1);
    const Bytes otherGzip = Compressed(TextData(500, 11), 1);
    const Bytes random = RandomData(140000, 12);
    const Bytes bigLzma = Compressed(random, 0);
    // Both helper lambdas take the blob by value, so each case gets a changed copy and the source
    // blob stays as it was.
    auto withSize = [](Bytes blob, uint64_t size) {
        Put64(blob, 5, size);
        return blob;
    };
    auto withByte = [](Bytes blob, size_t at, unsigned char value) {
        blob[at] = value;
        return blob;
    };
    // A well-formed LZMA-alone blob that begins 1F 8B: lc 4, lp 3, pb 0 and
    // a dictionary size whose low byte is 8B.
    Bytes lzmaLikeGzip = SdkLzmaBlob(text, 4, 3, 0, 1 << 24, text.size(), false);
    Put32(lzmaLikeGzip, 1, 0x0100008B);
    // The SDK's encoding of no input at all, with a stored size of 0.
    const Bytes emptyStream = SdkLzmaBlob(Bytes(), 3, 0, 2, 1 << 24, 0, false);

    struct Case {
        const char* name;
        Bytes blob;
        bool decoded;
        Bytes out;                         // dst afterwards; it starts as kHeld
        std::vector<std::string> reports;  // report expressions, in order
    };
    // Failed gzip calls leave dst as kHeld, while failed LZMA-alone calls leave it empty. A blob
    // starting 1F 8B is always read as gzip, and bytes after a complete member or stream are
    // ignored.
    const Case cases[] = {
        {"gzip, bytes after the first member ignored", Concat(Concat(gzip, otherGzip), Bytes(100, 0x55)), true,
         Concat(kHeld, text), {}},
        {"gzip, cut short", Head(gzip, gzip.size() / 2), false, kHeld, {kGzipUnfinished}},
        {"gzip, wrong CRC", withByte(gzip, gzip.size() - 8, gzip[gzip.size() - 8] ^ 1), false, kHeld, {kGzipUnfinished}},
        {"gzip, wrapper only", Head(gzip, 10), false, kHeld, {kGzipUnfinished}},
        {"1F 8B is gzip even when the rest is LZMA-alone", lzmaLikeGzip, false, kHeld, {kGzipUnfinished}},
        {"the same LZMA-alone blob with another dictionary byte", withByte(lzmaLikeGzip, 1, 0x8C), true, text, {}},
        {"13 bytes: a header without a stream", Head(lzma, 13), false, {}, {kShortBlob}},
        {"1F alone is no gzip", Bytes(1, 0x1F), false, {}, {kShortBlob}},
        {"nothing", Bytes(), false, {}, {kShortBlob}},
        {"LZMA-alone, bytes after the stream ignored", Concat(lzma, Bytes(50, 0x55)), true, text, {}},
        {"end marker after the stored size", SdkLzmaBlob(text, 3, 0, 2, 1 << 24, text.size(), true), true, text, {}},
        {"unknown size, end marker", SdkLzmaBlob(text, 3, 0, 2, 1 << 24, ~0ull, true), true, text, {}},
        {"unknown size, other properties", SdkLzmaBlob(text, 0, 2, 0, 1 << 16, ~0ull, true), true, text, {}},
        {"unknown size without an end marker", withSize(lzma, ~0ull), false, {}, {kStreamUnfinished}},
        {"stored size 0, empty stream", emptyStream, true, {}, {}},
        {"stored size 0 in front of a stream", withSize(lzma, 0), false, {}, {kDecodeFailed}},
        {"LZMA-alone, cut short", Head(lzma, lzma.size() / 2), false, {}, {kStreamUnfinished}},
        {"stored size one more than the stream holds", withSize(lzma, text.size() + 1), false, {}, {kStreamUnfinished}},
        {"stored size one less than the stream holds", withSize(lzma, text.size() - 1), false, {}, {kDecodeFailed}},
        {"end marker before the stored size", SdkLzmaBlob(text, 3, 0, 2, 1 << 24, text.size() + 10, true), false, {},
         {kStreamUnfinished}},
        {"stream not starting with 0", withByte(lzma, 13, 1), false, {}, {kDecodeFailed}},
        {"property byte past the last valid one", withByte(lzma, 0, 225), false, {}, {kAllocateFailed}},
        {"dictionary of 4 GiB", [&] { Bytes b(lzma); Put32(b, 1, 0xFFFFFFFF); return b; }(), false, {},
         {kAllocateFailed}},
        {"stored size 2^31", withSize(lzma, 1ull << 31), false, {}, {kStoredSizeRefused}},
        {"stored size 2^64 - 2", withSize(lzma, ~0ull - 1), false, {}, {kStoredSizeRefused}},
        {"stored size no stream of this length reaches", withSize(lzma, 64 << 20), false, {}, {kStoredSizeRefused}},
        {"stored size that memory cannot hold", withSize(bigLzma, 0x7FFFFF00), false, {}, {kStoredSizeRefused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrashContext = c.name;
        Bytes dst(kHeld);
        EXPECT_EQ(c.decoded, Decompress(dst, c.blob.data(), (uint32_t)c.blob.size()));
        EXPECT_TRUE(dst == c.out) << dst.size() << " bytes: " << Hex(dst, 16);
        const std::vector<std::string> reports = TakeReportedExpressions();
        EXPECT_EQ(c.reports, reports);
    }
    CrashContext = "";
}

// A gzip member of `megabytes` MiB of zeros, made without deflating them all:
// after a full flush the coder starts afresh on a byte boundary, so every
// further MiB of zeros codes to the same bytes, which are repeated. Its
// trailer counts the three MiB really deflated: right for 3, wrong beyond.
Bytes GzipOfZeros(unsigned megabytes) {
    const Bytes zeros(1 << 20, 0);
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    // windowBits 31 means a 15-bit window with a gzip wrapper, at level 9 and memLevel 9.
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY));
    Bytes out(1 << 16);
    auto deflateMiB = [&](int flush) {
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = (uInt)zeros.size();
        stream.next_out = out.data();
        stream.avail_out = (uInt)out.size();
        EXPECT_NE(Z_STREAM_ERROR, deflate(&stream, flush));
        EXPECT_EQ(0u, stream.avail_in);
        return Head(out, out.size() - stream.avail_out);
    };
    // The first MiB carries the gzip header and the coder's first start, so only the second and
    // later blocks are the repeatable ones.
    Bytes member = deflateMiB(Z_FULL_FLUSH);
    const Bytes repeated = deflateMiB(Z_FULL_FLUSH);
    EXPECT_EQ(repeated, deflateMiB(Z_FULL_FLUSH)) << "a MiB of zeros after a full flush codes alike each time";
    // For example, 5 megabytes gives the first block plus four copies of the repeated one.
    for (unsigned i = 1; i < megabytes; ++i) member = Concat(member, repeated);
    stream.avail_in = 0;
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    // Z_FINISH with no input writes the final block and the trailer, whose CRC and length cover
    // only the three MiB that were really deflated.
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    member = Concat(member, Head(out, out.size() - stream.avail_out));
    deflateEnd(&stream);
    return member;
}

// A few megabytes that expand past what a 32-bit process can address fail
// the call, give back what they took and leave dst as it was.
TEST_F(CompressTest, GzipMemberLargerThanMemoryFails) {
    const Bytes exact = GzipOfZeros(3);
    Bytes dst;
    EXPECT_TRUE(Decompress(dst, exact.data(), (uint32_t)exact.size()));
    EXPECT_EQ(Bytes(3 << 20, 0), dst);
    const Bytes longer = GzipOfZeros(5);
    dst = kHeld;
    EXPECT_FALSE(Decompress(dst, longer.data(), (uint32_t)longer.size())) << "its trailer counts 3 MiB";
    EXPECT_EQ(std::vector<std::string>{kGzipUnfinished}, TakeReportedExpressions());
    EXPECT_EQ(kHeld, dst);

    dst = kHeld;
    // After shrink_to_fit, the capacity check below shows that no grown buffer was kept after the
    // failure.
    dst.shrink_to_fit();
    const Bytes bomb = GzipOfZeros(4096);
    // 4096 MiB of zeros, packed into less than 8 MiB.
    ASSERT_LT(bomb.size(), 8u << 20);
    EXPECT_FALSE(Decompress(dst, bomb.data(), (uint32_t)bomb.size()));
    EXPECT_EQ(std::vector<std::string>{" verify( Append(dst, chunk, kGzipChunk - stream.avail_out) )"},
              TakeReportedExpressions());
    EXPECT_EQ(kHeld, dst);
    EXPECT_LT(dst.capacity(), 1u << 20);

    // The memory is back: a blob of 256 MiB decodes whole.
    const Bytes large = Compressed(Bytes(256 << 20, 0), 1);
    Bytes out;
    EXPECT_TRUE(Decompress(out, large.data(), (uint32_t)large.size()));
    EXPECT_EQ(256u << 20, out.size());
}

// Calls keep their state to themselves: several threads at once, each with
// its own vectors.
TEST_F(CompressTest, CallsOnSeveralThreadsAtOnce) {
    const int kThreads = 4;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot in failures, so no lock is needed; all threads are
        // joined before the slots are read.
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 3; ++round) {
                // The seeds differ across threads and rounds; for example, thread 2 in round 1
                // uses seed 201 and 202,000 bytes.
                const Bytes data = TextData(200000 + 1000 * t, 100 * t + round);
                for (int method = 0; method <= 1; ++method) {
                    Bytes blob, out;
                    if (!Compress(blob, data.data(), (uint32_t)data.size(), method) ||
                        !Decompress(out, blob.data(), (uint32_t)blob.size()) || out != data)
                        ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
    EXPECT_TRUE(TakeReports().empty());
}

// Decompress never reads past its input: every fuzzed blob ends at a
// no-access page, and a read past it ends the program naming the case.
TEST_F(CompressTest, FuzzedBlobsEndWithoutReadingPastTheirInput) {
    GuardedMemory memory(64 * 1024);
    ASSERT_TRUE(memory.Valid());

    std::vector<Bytes> bases;
    for (int method = 0; method <= 1; ++method) {
        bases.push_back(Compressed(TextData(3000, 20), method));
        bases.push_back(Compressed(RandomData(2000, 21), method));
        bases.push_back(Compressed(Bytes(20000, 0), method));
    }
    bases.push_back(SdkLzmaBlob(TextData(2000, 22), 3, 0, 2, 1 << 24, ~0ull, true));
    bases.push_back(SdkLzmaBlob(TextData(2000, 23), 0, 2, 0, 1 << 16, 2000, true));
    // A gzip member whose header carries a file name.
    Bytes named = Compressed(TextData(2000, 24), 1);
    // Sets the FNAME flag (0x08 in the FLG byte at offset 3) and inserts the zero-terminated name
    // after the 10-byte fixed header, as the gzip format lays it out.
    named[3] |= 0x08;
    named.insert(named.begin() + 10, {'l', 'o', 'g', '.', 't', 'x', 't', 0});
    bases.push_back(named);

    const std::set<std::string> known = {kShortBlob,    kGzipUnfinished, kStreamUnfinished,  kAllocateFailed,
                                         kDecodeFailed, kStoredSizeRefused, kOutputLimitReached};
    static const uint64_t forgedSizes[] = {0, 1, 2999, 3001, 1ull << 20, 1ull << 31, 0xFFFFFFFFull, ~0ull, ~0ull - 1};
    static const uint32_t forgedDictionaries[] = {0, 1, 4096, 1u << 24, 1u << 30, 0x80000000u, 0xFFFFFFFFu};

    int decoded = 0;
    int cases = 0;
    // Each case gets a distinct CrashContext, so a read past the guarded page names the case that
    // caused it.
    auto run = [&](const Bytes& blob) {
        char context[64];
        snprintf(context, sizeof context, "fuzz case %d", cases);
        CrashContext = context;
        const unsigned char* src = memory.Place(blob);
        ASSERT_TRUE(src != NULL);
        Bytes dst(kHeld);
        const bool ok = Decompress(dst, src, (uint32_t)blob.size());
        decoded += ok;
        // Repeats the rule from DamagedAndForgedBlobs: a failed gzip call leaves kHeld, and any
        // other failure leaves dst empty.
        const bool takenAsGzip = blob.size() >= 2 && blob[0] == 0x1F && blob[1] == 0x8B;
        if (!ok) {
            if (takenAsGzip)
                ASSERT_TRUE(dst == kHeld) << context;
            else
                ASSERT_TRUE(dst.empty()) << context;
        }
        // A report expression outside `known` stops the run on the first unknown one.
        for (const std::string& e : TakeReportedExpressions()) ASSERT_EQ(1u, known.count(e)) << context << ": " << e;
        ++cases;
    };

    // Every cut through the headers and through the stream's last bytes.
    for (const Bytes& base : bases) {
        // n steps by one up to 64, then, for blobs over 128 bytes, jumps to size - 64. A 300-byte
        // blob is therefore cut at 0 to 64 and then at 236 to 299.
        for (size_t n = 0; n < base.size(); n = n == 64 && base.size() > 128 ? base.size() - 64 : n + 1) {
            run(Head(base, n));
            // An ASSERT inside the lambda returns only from the lambda, so the loop has to check
            // for a fatal failure and stop itself.
            if (HasFatalFailure()) return;
        }
    }

    // The fixed seed makes the same 4,000 cases repeat on every run.
    std::mt19937 random(2805);
    for (int i = 0; i < 4000; ++i) {
        const Bytes& base = bases[random() % bases.size()];
        const bool gzip = base[0] == 0x1F;
        Bytes blob(base);
        // The kinds are: 0 cuts the blob; 1 flips one to four bits; 2 forges header fields; 3 cuts
        // and appends up to 63 random bytes; 4 cuts and then flips bits.
        const unsigned kind = random() % 5;
        if (kind == 0 || kind == 4) blob.resize(random() % blob.size());
        if (kind == 1 || kind == 4) {
            for (unsigned flips = 1 + random() % 4; flips > 0 && !blob.empty(); --flips)
                blob[random() % blob.size()] ^= (unsigned char)(1u << (random() % 8));
        }
        // For LZMA-alone, the property byte is set at random, and the dictionary and stored size
        // come either from the tables above or from fully random values.
        if (kind == 2 && !gzip) {
            blob[0] = (unsigned char)(random() % 256);
            Put32(blob, 1, random() % 2 ? forgedDictionaries[random() % 7] : (uint32_t)random());
            Put64(blob, 5, random() % 2 ? forgedSizes[random() % 9] : ((uint64_t)random() << 32 | random()));
        }
        if (kind == 2 && gzip) {
            for (unsigned field = 1 + random() % 3; field > 0; --field) {
                // For gzip, the byte to overwrite is one of bytes 2 to 9 of the header or one of
                // the last eight bytes, which form the trailer's CRC and length.
                const size_t at = random() % 2 ? 2 + random() % 8 : blob.size() - 1 - random() % 8;
                blob[at] = (unsigned char)random();
            }
        }
        if (kind == 3) {
            blob.resize(random() % blob.size());
            const Bytes tail = RandomData(random() % 64, i);
            blob.insert(blob.end(), tail.begin(), tail.end());
        }
        run(blob);
        if (HasFatalFailure()) return;
    }
    CrashContext = "";
    // Most damage is found; some (a flipped bit in a field nobody checks) is not.
    EXPECT_LT(decoded, cases / 2);
    printf("%d of %d fuzzed blobs decoded\n", decoded, cases);
}

}  // namespace
