/*
 * Tests the library's UTF-16 and UTF-8 conversions, timing helpers, RoundUp4, user and computer
 * name queries and Vector3 indexing against tables of inputs and expected results. Tests that
 * check asserts first call CaptureReports so failed checks are recorded instead of shown. They
 * then call TakeReports and match each report against the expression prefix that ReportOf builds.
 * Strings are compared through Hex, so a failure prints every code unit rather than unreadable
 * non-ASCII text.
 */
#include <windows.h>

#include <math.h>
#include <stdlib.h>

#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "responder.h"
#include "tarnkellib/misc/math3d.h"
#include "tarnkellib/misc/utils.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

// Renders each byte as two upper-case hex digits and a space, so "é" in UTF-8 becomes "C3 A9 ".
// The 4-byte part holds those three characters plus the NUL that snprintf writes.
std::string Hex(const std::string& bytes) {
    std::string out;
    char part[4];
    for (unsigned char c : bytes) {
        snprintf(part, sizeof part, "%02X ", c);
        out += part;
    }
    return out;
}

// Does the same for UTF-16 code units with four digits each, so U+20AC becomes "20AC ". The 6-byte
// part fits four digits, a space and the NUL, and the cast to unsigned matches the %04X
// conversion.
std::string Hex(const std::wstring& units) {
    std::string out;
    char part[6];
    for (wchar_t c : units) {
        snprintf(part, sizeof part, "%04X ", static_cast<unsigned>(c));
        out += part;
    }
    return out;
}

TEST(TextConversion, WideToUtf8) {
    struct Case {
        const wchar_t* in;
        const char* want;
    };
    // A null pointer is expected to convert to an empty string, just as the empty string does.
    const Case cases[] = {
        {NULL, ""},
        {L"", ""},
        {L"abc", "abc"},
        {L"C:\\logs\\dump.dmp", "C:\\logs\\dump.dmp"},
        {L"\x00E9t\x00E9", "\xC3\xA9t\xC3\xA9"},
        {L"\x20AC", "\xE2\x82\xAC"},
        {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one 4-byte character
        // Lone surrogates: the platform writes U+FFFD for each.
        {L"a\xD800" L"b", "a\xEF\xBF\xBD" "b"},
        {L"\xDC00", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        std::string got = WideToUtf8(c.in);
        EXPECT_EQ(Hex(c.want), Hex(got));
    }
}

TEST(TextConversion, Utf8ToWideString) {
    // Any assert fired while converting is recorded, and the final check expects none. So
    // malformed UTF-8 must be replaced with U+FFFD, not reported.
    CaptureReports();
    struct Case {
        const char* in;
        const wchar_t* want;
    };
    const Case cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xC3\xA9t\xC3\xA9", L"\x00E9t\x00E9"},
        {"\xE2\x82\xAC", L"\x20AC"},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        // Invalid UTF-8: the platform writes U+FFFD for each bad sequence.
        {"a\xFF" "b", L"a\xFFFD" L"b"},
        {"\xC3", L"\xFFFD"},
        {"\xC0\xAF", L"\xFFFD\xFFFD"},
    };
    for (const Case& c : cases) {
        // The input is traced as hex because the invalid cases would not print readably.
        SCOPED_TRACE(Hex(std::string(c.in)));
        std::wstring got = Utf8ToWide(c.in);
        EXPECT_EQ(Hex(std::wstring(c.want)), Hex(got));
        // No NUL is converted into the result.
        EXPECT_EQ(wcslen(c.want), got.size());
    }
    EXPECT_TRUE(TakeReports().empty());
}

TEST(TextConversion, Utf8ToWideOfNullIsReportedAndEmpty) {
    CaptureReports();
    // A null input must both fire the "utf8" check and still give a usable result. The string form
    // returns empty, and the buffer form returns 0 without writing the first unit.
    EXPECT_EQ(L"", Utf8ToWide(NULL));
    wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_EQ(0u, Utf8ToWide(NULL, buffer, 4));
    EXPECT_EQ(L'x', buffer[0]);
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(2u, reports.size());
    for (const std::string& r : reports) EXPECT_EQ(0u, r.find(ReportOf("utf8"))) << r;
}

TEST(TextConversion, Utf8ToWideBufferCounts) {
    struct Case {
        const char* in;
        bool withBuffer;
        unsigned capacity;
        unsigned want;          // the result
        const wchar_t* stored;  // what the buffer holds after, NULL: untouched
    };
    // The result counts UTF-16 units including the NUL, so "abc" needs 4. With no buffer it is a
    // query whatever the capacity. With a buffer, a capacity of 3 returns 0 and writes nothing,
    // while 4 or more returns 4.
    const Case cases[] = {
        {"abc", false, 0, 4, NULL},
        {"abc", false, 100, 4, NULL},  // a query whatever the capacity
        {"abc", true, 3, 0, NULL},     // too small: nothing written
        {"abc", true, 4, 4, L"abc"},
        {"abc", true, 10, 4, L"abc"},
        {"", false, 0, 1, NULL},
        {"", true, 0, 0, NULL},
        {"", true, 1, 1, L""},
        {"\xC3\xA9", true, 2, 2, L"\x00E9"},
        {"\xF0\x9F\x98\x80", false, 0, 3, NULL},  // two UTF-16 units and the NUL
        {"\xF0\x9F\x98\x80", true, 2, 0, NULL},
        {"\xF0\x9F\x98\x80", true, 3, 3, L"\xD83D\xDE00"},
        {"a\xFF", true, 3, 3, L"a\xFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " capacity " + std::to_string(c.capacity) +
                     (c.withBuffer ? "" : " no buffer"));
        wchar_t buffer[16];
        // Filling with '#' lets the checks tell written units from untouched ones.
        for (wchar_t& w : buffer) w = L'#';
        unsigned got = Utf8ToWide(c.in, c.withBuffer ? buffer : NULL, c.capacity);
        EXPECT_EQ(c.want, got);
        // When text is stored, the unit just past its NUL must still be '#'; for "abc" that is
        // index 4.
        if (c.stored) {
            EXPECT_EQ(Hex(std::wstring(c.stored)), Hex(std::wstring(buffer)));
        } else {
            EXPECT_EQ(L'#', buffer[0]);
        }
        // Never past the count it returned.
        EXPECT_EQ(L'#', buffer[c.stored ? wcslen(c.stored) + 1 : 0]);
    }
}

// Far more UTF-16 than the thread's stack holds; a conversion through the
// stack would overflow it.
TEST(TextConversion, TextLargerThanTheStack) {
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big += "\xE2\x82\xAC";  // 6 MB of UTF-16
    big += "end";
    std::wstring wide = Utf8ToWide(big.c_str());
    // Each euro sign is three UTF-8 bytes but one UTF-16 unit, so 3,145,728 of them plus "end"
    // give 3,145,731 units.
    ASSERT_EQ(3u * 1024 * 1024 + 3, wide.size());
    EXPECT_EQ(L'\x20AC', wide[0]);
    EXPECT_EQ(L"end", wide.substr(wide.size() - 3));
    // The round trip back to UTF-8 checks WideToUtf8 on the same large input.
    EXPECT_EQ(big, WideToUtf8(wide.c_str()));
}

TEST(Timing, GetTimeStartsAtZeroAndCountsSeconds) {
    // Each test case runs in a process of its own: this is the first call.
    EXPECT_EQ(0.0, GetTime());
    double last = 0.0;
    // A thousand back-to-back reads must never go backwards.
    for (int i = 0; i < 1000; ++i) {
        double now = GetTime();
        ASSERT_GE(now, last);
        last = now;
    }
    DWORD before = GetTickCount();
    double start = GetTime();
    SleepSeconds(0.25f);
    double elapsed = GetTime() - start;
    // Unsigned DWORD subtraction stays correct even if the tick count wraps between the two reads.
    // Dividing by 1000 turns the milliseconds into seconds for comparison with GetTime.
    double ticks = (GetTickCount() - before) / 1000.0;
    // Seconds, not milliseconds or counter ticks.
    EXPECT_GT(elapsed, 0.2);
    EXPECT_NEAR(ticks, elapsed, 0.1);
}

TEST(Timing, SleepMilliseconds) {
    struct Case {
        float seconds;
        uint32_t want;
    };
    // The seconds are truncated, not rounded: 0.0015 s gives 1 ms and 0.0009 s gives 0. Negative
    // and NaN inputs give 0. Anything at or above about 4.29e6 s clamps to 0xFFFFFFFE, one below
    // INFINITE.
    const Case cases[] = {
        {0.0015f, 1},
        {0.0009f, 0},
        {0.0f, 0},
        {1.0f, 1000},
        {2.5f, 2500},
        {4294967.0f, 4294967000u},
        {-0.0005f, 0},
        {-1.0f, 0},  // would wrap to a wait of about 49 days
        {-3e9f, 0},
        {5e6f, 0xFFFFFFFEu},  // past the largest wait; never INFINITE
        {1e30f, 0xFFFFFFFEu},
        {std::numeric_limits<float>::infinity(), 0xFFFFFFFEu},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(c.want, SleepMilliseconds(c.seconds));
    }
}

TEST(Timing, NegativeSleepReturnsAtOnce) {
    // The sleeps run on another thread under a limit of 5000. If a negative or NaN wait became a
    // huge one, the test would fail instead of hanging.
    EXPECT_TRUE(testsupport::RunOnThread([] {
        SleepSeconds(-1.0f);
        SleepSeconds(std::numeric_limits<float>::quiet_NaN());
    }, 5000));
}

TEST(Timing, TimeStampCounterRuns) {
    uint64_t first = ReadTimeStampCounter();
    SleepSeconds(0.01f);
    uint64_t second = ReadTimeStampCounter();
    // The counter must be nonzero and must advance across a 10 ms sleep.
    EXPECT_NE(0u, first);
    EXPECT_GT(second, first);
}

TEST(Utils, RoundUp4) {
    struct Case {
        uint32_t in;
        uint32_t want;
    };
    // Multiples of 4 stay as they are, and other values go up to the next multiple. 0xFFFFFFFD
    // through 0xFFFFFFFF would need 2^32, which does not fit in 32 bits, so they wrap to 0.
    const Case cases[] = {
        {0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {7, 8}, {8, 8},
        {0x7FFFFFFF, 0x80000000u}, {0xFFFFFFFCu, 0xFFFFFFFCu}, {0xFFFFFFFDu, 0}, {0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.want, RoundUp4(c.in));
    }
}

TEST(Utils, MachineNames) {
    std::string user = QueryUserName();
    ASSERT_FALSE(user.empty());
    // A length that counted the terminator would leave a trailing NUL in the string.
    EXPECT_EQ(std::string::npos, user.find('\0')) << "no NUL at the end";
    const char* envUser = getenv("USERNAME");
    if (envUser) {
        EXPECT_EQ(std::string(envUser), user);
    }

    std::string computer = QueryComputerName();
    ASSERT_FALSE(computer.empty());
    // Fifteen characters is the platform's limit for a computer name.
    EXPECT_LE(computer.size(), 15u);
    EXPECT_EQ(std::string::npos, computer.find('\0'));
    const char* envComputer = getenv("COMPUTERNAME");
    if (envComputer) {
        EXPECT_EQ(std::string(envComputer), computer);
    }
}

TEST(Vector3Test, ConstructCopyAndAccess) {
    CaptureReports();
    Vector3 v(1.0f, 2.0f, 3.0f);
    EXPECT_EQ(1.0f, v[0]);
    EXPECT_EQ(2.0f, v[1]);
    EXPECT_EQ(3.0f, v[2]);
    Vector3 copy(v);
    v[1] = 20.0f;
    EXPECT_EQ(2.0f, copy[1]);
    EXPECT_EQ(20.0f, v[1]);
    const Vector3& constant = v;
    EXPECT_EQ(3.0f, constant[2]);
    // The size must be exactly three floats, with no further members or padding.
    EXPECT_EQ(3 * sizeof(float), sizeof(Vector3));
    EXPECT_TRUE(TakeReports().empty());
}

TEST(Vector3Test, BadIndexIsReportedAndStaysInside) {
    CaptureReports();
    // Floats on either side of the vector show whether an out-of-range write escapes it.
    struct Guarded {
        float before;
        Vector3 v;
        float after;
    } g = {-1.0f, Vector3(1.0f, 2.0f, 3.0f), -2.0f};

    const unsigned rows[] = {3, 4, 1000, 0xFFFFFFFFu};
    for (unsigned row : rows) {
        SCOPED_TRACE(row);
        // Each bad row (3, 4, 1000 or 0xFFFFFFFF) reads as the last element. The read, the write
        // and the const read each file one "Row < 3" report from math3d.h, making three per row.
        float read = g.v[row];
        EXPECT_EQ(3.0f, read);
        g.v[row] = 9.0f;
        EXPECT_EQ(-1.0f, g.before);
        EXPECT_EQ(-2.0f, g.after);
        EXPECT_EQ(1.0f, g.v[0]);
        EXPECT_EQ(2.0f, g.v[1]);
        // The last element is restored in case the bad write landed there, so the const read again
        // expects 3.
        g.v[2] = 3.0f;
        const Vector3& constant = g.v;
        EXPECT_EQ(3.0f, constant[row]);
        std::vector<std::string> reports = TakeReports();
        ASSERT_EQ(3u, reports.size());
        for (const std::string& r : reports) {
            EXPECT_EQ(0u, r.find(ReportOf("Row < 3"))) << r;
            EXPECT_NE(std::string::npos, r.find("math3d.h")) << r;
        }
    }
}

}  // namespace
