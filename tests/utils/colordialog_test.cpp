#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "responder.h"
#include "tarnkellib/misc/utils.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

// The colour dialog's caption and its red, green and blue edit fields.
const char kCaption[] = "Color";
const int kRedEdit = 706;
const int kGreenEdit = 707;
const int kBlueEdit = 708;

struct Shown {
    std::string red, green, blue;
};

Shown ReadColor(HWND dialog) {
    Shown s;
    s.red = WindowText(GetDlgItem(dialog, kRedEdit));
    s.green = WindowText(GetDlgItem(dialog, kGreenEdit));
    s.blue = WindowText(GetDlgItem(dialog, kBlueEdit));
    return s;
}

struct PickCase {
    float red, green, blue;  // the arguments
    const char* shownRed;    // what the dialog opens with
    const char* shownGreen;
    const char* shownBlue;
};

TEST(PickColor, OpensWithTheConvertedColourAndCancelReturnsTheArguments) {
    const PickCase cases[] = {
        {1.0f, 0.5f, 0.0f, "255", "127", "0"},
        {0.2f, 0.4f, 0.6f, "51", "102", "153"},
        // Out of 0..1 the bytes wrap: 2.0 gives 510, low byte 254; -0.5 gives -127, low byte 129.
        {2.0f, -0.5f, 1.5f, "254", "129", "126"},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue));
        Shown shown;
        Responder r;
        r.On(kCaption, [&](const SeenWindow& w) {
            shown = ReadColor(w.hwnd);
            return PressButton(w.hwnd, "Cancel") && WaitGone(w.hwnd);
        });
        r.Start();
        Vector3 got(-9.0f, -9.0f, -9.0f);
        ASSERT_TRUE(RunOnThread([&] { got = PickColor(c.red, c.green, c.blue); }));
        ASSERT_TRUE(r.Wait()) << r.Error();
        EXPECT_EQ(c.shownRed, shown.red);
        EXPECT_EQ(c.shownGreen, shown.green);
        EXPECT_EQ(c.shownBlue, shown.blue);
        // Unchanged, not the rounded bytes.
        EXPECT_EQ(c.red, got[0]);
        EXPECT_EQ(c.green, got[1]);
        EXPECT_EQ(c.blue, got[2]);
    }
}

TEST(PickColor, OkReturnsTheChosenColour) {
    // Unchanged: the bytes it opened with come back, each / 255.
    Responder unchanged;
    unchanged.Press(kCaption, "OK").Start();
    Vector3 got(-9.0f, -9.0f, -9.0f);
    ASSERT_TRUE(RunOnThread([&] { got = PickColor(1.0f, 0.5f, 0.0f); }));
    ASSERT_TRUE(unchanged.Wait()) << unchanged.Error();
    EXPECT_FLOAT_EQ(1.0f, got[0]);
    EXPECT_FLOAT_EQ(127 / 255.0f, got[1]);
    EXPECT_FLOAT_EQ(0.0f, got[2]);

    // A colour typed into the dialog.
    Responder typed;
    typed.On(kCaption, [](const SeenWindow& w) {
        const int edits[] = {kRedEdit, kGreenEdit, kBlueEdit};
        const char* values[] = {"10", "200", "30"};
        for (int i = 0; i < 3; ++i) {
            HWND edit = GetDlgItem(w.hwnd, edits[i]);
            SendMessageA(edit, EM_SETSEL, 0, -1);
            TypeText(edit, values[i]);
        }
        // Posted after the typing, so it is handled after it.
        return PressButton(w.hwnd, "OK") && WaitGone(w.hwnd);
    });
    typed.Start();
    ASSERT_TRUE(RunOnThread([&] { got = PickColor(0.0f, 0.0f, 0.0f); }));
    ASSERT_TRUE(typed.Wait()) << typed.Error();
    EXPECT_FLOAT_EQ(10 / 255.0f, got[0]);
    EXPECT_FLOAT_EQ(200 / 255.0f, got[1]);
    EXPECT_FLOAT_EQ(30 / 255.0f, got[2]);
}

}  // namespace
