#include <windows.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "tarnkellib/misc/utils.h"

using namespace tarnkellib;

namespace {

// Leaves the clipboard empty, or holding only `format` when given.
void ClearClipboard(UINT format = 0) {
    ASSERT_TRUE(OpenClipboard(NULL));
    EXPECT_TRUE(EmptyClipboard());
    if (format != 0) {
        HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, 4);
        ASSERT_TRUE(data != NULL);
        memcpy(GlobalLock(data), "xyz", 4);
        GlobalUnlock(data);
        EXPECT_TRUE(SetClipboardData(format, data) != NULL);
    }
    EXPECT_TRUE(CloseClipboard());
}

// Puts a CF_TEXT block of exactly these bytes on the clipboard, as any
// program may.
void PutRawText(const std::string& bytes) {
    ASSERT_TRUE(OpenClipboard(NULL));
    EmptyClipboard();
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    ASSERT_TRUE(data != NULL);
    memcpy(GlobalLock(data), bytes.data(), bytes.size());
    GlobalUnlock(data);
    EXPECT_TRUE(SetClipboardData(CF_TEXT, data) != NULL);
    CloseClipboard();
}

TEST(Clipboard, TextRoundTrips) {
    struct Case {
        const char* text;
        unsigned length;
        const char* want;
    };
    const Case cases[] = {
        {"hello world", 11, "hello world"},
        {"hello world", 5, "hello"},   // only the length's bytes
        {"ab\0cd", 5, "ab"},           // the text ends at its first NUL
        {"caf\xE9 \xA3" "5", 7, "caf\xE9 \xA3" "5"},
        {"line one\r\nline two", 18, "line one\r\nline two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        SetClipboardText(c.text, c.length);
        EXPECT_EQ(std::string(c.want), GetClipboardText());

        int n = static_cast<int>(strlen(c.want)) + 1;
        EXPECT_EQ(n, GetClipboardText(NULL, 0));

        char exact[64];
        memset(exact, '#', sizeof exact);
        EXPECT_EQ(n, GetClipboardText(exact, n));
        EXPECT_STREQ(c.want, exact);
        EXPECT_EQ('#', exact[n]);

        char small[64];
        memset(small, '#', sizeof small);
        EXPECT_EQ(n, GetClipboardText(small, n - 1)) << "a buffer too small still learns the size";
        EXPECT_EQ('#', small[0]) << "and receives nothing";
    }
}

TEST(Clipboard, EmptyTextAndNoText) {
    SetClipboardText("", 0);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(1, GetClipboardText(buffer, sizeof buffer));
    EXPECT_EQ(0, buffer[0]);
    EXPECT_EQ(std::string(), GetClipboardText());

    ClearClipboard();
    EXPECT_EQ(0, GetClipboardText(NULL, 0));
    EXPECT_EQ(0, GetClipboardText(buffer, sizeof buffer));
    EXPECT_EQ(std::string(), GetClipboardText());

    // Some other format, but no text.
    ClearClipboard(RegisterClipboardFormatA("MorvatilHelper test format"));
    EXPECT_EQ(0, GetClipboardText(buffer, sizeof buffer));
    EXPECT_EQ(std::string(), GetClipboardText());
}

TEST(Clipboard, BadArgumentsSetNothingHarmful) {
    SetClipboardText("keep", 4);
    SetClipboardText(NULL, 5);
    EXPECT_EQ(std::string("keep"), GetClipboardText()) << "a NULL text does nothing";

    // length + 1 would wrap to an empty block, into which the whole length
    // would be copied.
    SetClipboardText("abc", UINT_MAX);
    EXPECT_EQ(0, GetClipboardText(NULL, 0));
    EXPECT_EQ(std::string(), GetClipboardText());
}

// Another program's text block need not end in a NUL: the text ends with
// the block at the latest. (Wine hands such a block back with its last byte
// made the NUL; Windows hands it back as it was put.)
TEST(Clipboard, TextWithoutNulEndsWithItsBlock) {
    PutRawText("ABCDEFGH");
    std::string text = GetClipboardText();
    EXPECT_TRUE(text == "ABCDEFGH" || text == "ABCDEFG") << text;
    EXPECT_EQ(static_cast<int>(text.size()) + 1, GetClipboardText(NULL, 0));
}

}  // namespace
