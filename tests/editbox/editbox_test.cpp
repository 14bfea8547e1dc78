/*
 * Drives the edit-box dialog end to end. Each test queues on a Responder what to do with each
 * window as it appears: On runs a handler and Press clicks a named button. The test then calls
 * Show with a Box description and checks the returned Outcome against values the handlers captured
 * by reference. The handlers run while the dialog is up, so those captured locals are read only
 * after Show returns. r.Seen() keeps the windows in the order they appeared, which is why later
 * tests index it. TakeReports supplies the report lines that the missing-data tests search.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "boxrunner.h"
#include "gtest/gtest.h"
#include "responder.h"

using namespace editboxtest;
using namespace testsupport;

namespace {

// Builds exactly `bytes` bytes by repeating piece and cutting the last copy: piece "ab" with bytes
// 5 gives "ababa". piece must not be empty, or the loop never ends.
std::string Repeat(const std::string& piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    out.resize(bytes);
    return out;
}

// Matches piece as a substring of any line; an empty report list gives false.
bool Contains(const std::vector<std::string>& reports, const std::string& piece) {
    for (const std::string& line : reports)
        if (line.find(piece) != std::string::npos) return true;
    return false;
}

TEST_F(EditBoxTest, AcceptingUnchangedTextGivesItBackWithLfLineEnds) {
    // Each case holds the caller's text, the text and line count expected inside the control, and
    // the result after Ok. An existing CRLF shows as CR CR LF, because the LF gains a CR and the
    // old CR stays, yet it still counts as two lines and returns as "one\ntwo".
    struct Case {
        const char* in;
        const char* shown;  // what the edit control holds
        int lines;
        const char* want;
    };
    const Case cases[] = {
        {"one\ntwo", "one\r\ntwo", 2, "one\ntwo"},
        {"one\r\ntwo", "one\r\r\ntwo", 2, "one\ntwo"},
        {"a\rb\n\n", "a\rb\r\n\r\n", 3, "ab\n\n"},  // a CR anywhere is dropped
        {"", "", 1, ""},
        {NULL, "", 1, ""},
    };
    for (const Case& c : cases) {
        // Labels every failure with its input; the null case gets a readable label.
        SCOPED_TRACE(c.in ? c.in : "(null)");
        std::string shown;
        int lines = 0;
        Responder r;
        r.On("Edit box under test", [&](const SeenWindow& w) {
             HWND edit = EditOf(w.hwnd);
             shown = WindowText(edit);
             lines = static_cast<int>(SendMessageA(edit, EM_GETLINECOUNT, 0, 0));
             return true;
         }).Press("Edit box under test", "Ok");
        // Pressing Ok is queued after the reading handler, so the control's contents are captured
        // before the box closes.
        Outcome o = Show(WithText(c.in), r, "the caller's former text is replaced");
        EXPECT_EQ(c.shown, shown);
        EXPECT_EQ(c.lines, lines);
        EXPECT_TRUE(o.accepted);
        // On a cancel, other tests see o.result still hold "caller's text", so matching want here
        // shows that Ok overwrites whatever the caller held.
        EXPECT_EQ(c.want, o.result);
    }
}

// Enter and Tab typed into the edit must land as text rather than close the box: the control holds
// CRLF, and the caller gets LF.
TEST_F(EditBoxTest, TypedEnterAndTabComeBackAsLfAndTab) {
    Responder r;
    r.On("Edit box under test", [](const SeenWindow& w) {
        HWND edit = EditOf(w.hwnd);
        // Selects all of "replaced", so that the typed keys replace it instead of adding to it.
        SendMessageA(edit, EM_SETSEL, 0, -1);
        TypeInDialog(edit, "first\nsecond\tthird\n");
        // Waits until the typed keys show in the control; pressing Ok any earlier could accept
        // text that is only partly typed.
        bool typed = WaitFor([&] { return WindowText(edit) == "first\r\nsecond\tthird\r\n"; });
        EXPECT_TRUE(typed) << "[" << WindowText(edit) << "]";
        // Succeeds only when the text arrived, Ok was pressed and the dialog is gone.
        return typed && PressButton(w.hwnd, "Ok") && WaitGone(w.hwnd);
    });
    Outcome o = Show(WithText("replaced"), r);
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ("first\nsecond\tthird\n", o.result);
}

// With no edit made, both Cancel and Esc close at once. No handler is queued for a confirmation,
// and the caller's result stays as it was before Show.
TEST_F(EditBoxTest, CancelWithoutAChangeClosesAtOnce) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "Cancel");
        Responder r;
        r.On("Edit box under test", [escape](const SeenWindow& w) {
            if (escape)
                PostKey(EditOf(w.hwnd), VK_ESCAPE);
            else
                PressButton(w.hwnd, "Cancel");
            return WaitGone(w.hwnd);
        });
        Outcome o = Show(WithText("untouched"), r);
        EXPECT_FALSE(o.accepted);
        EXPECT_EQ("caller's text", o.result);
    }
}

// Flow: append text and press Cancel. The confirmation is answered Cancel, which returns to the
// still-edited box. Esc then asks again, and OK there discards the change.
TEST_F(EditBoxTest, CancelAfterAChangeAsksAndCancelThereKeepsTheText) {
    std::string kept;
    Responder r;
    r.On("Edit box under test", [](const SeenWindow& w) {
         HWND edit = EditOf(w.hwnd);
         // Puts the caret after "some" so the typed text appends and gives "some more".
         SendMessageA(edit, EM_SETSEL, 4, 4);
         TypeInDialog(edit, " more");
         return PressButton(w.hwnd, "Cancel");
     })
        .Press("EditBox", "Cancel")
        .On("Edit box under test",
            [&](const SeenWindow& w) {
                kept = WindowText(EditOf(w.hwnd));
                PostKey(EditOf(w.hwnd), VK_ESCAPE);  // Esc asks as well
                return true;
            })
        .Press("EditBox", "OK");
    Outcome o = Show(WithText("some"), r);
    ASSERT_TRUE(o.answered);
    // Seen windows alternate: entries 0 and 2 are the edit box, and 1 and 3 are the two
    // confirmations.
    for (int i : {1, 3}) {
        EXPECT_EQ("Throw away changes?", r.Seen()[i].text);
        EXPECT_EQ((std::vector<std::string>{"OK", "Cancel"}), r.Seen()[i].buttons);
    }
    EXPECT_EQ("some more", kept);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ("caller's text", o.result);
}

// With viewer set, the control is read-only: neither the keys nor Tab change it, and the modify
// flag stays clear. Ok still accepts and Cancel still refuses.
TEST_F(EditBoxTest, WithoutAResultTheBoxIsAReadOnlyViewer) {
    for (const char* button : {"Ok", "Cancel"}) {
        SCOPED_TRACE(button);
        LONG style = 0;
        std::string after;
        LRESULT modified = -1;
        Responder r;
        r.On("Edit box under test", [&](const SeenWindow& w) {
            HWND edit = EditOf(w.hwnd);
            style = GetWindowLongA(edit, GWL_STYLE);
            TypeInDialog(edit, "typed\t\n");
            // Posted behind the keys: once it took effect, they were handled.
            PostMessageA(edit, EM_SETSEL, 1, 2);
            bool handled = WaitFor([&] { return Selection(edit) == std::make_pair(DWORD(1), DWORD(2)); });
            after = WindowText(edit);
            // 0 means the control never counted the keys as a change.
            modified = SendMessageA(edit, EM_GETMODIFY, 0, 0);
            return handled && PressButton(w.hwnd, button) && WaitGone(w.hwnd);
        });
        Box box = WithText("look\nonly");
        box.viewer = true;
        Outcome o = Show(box, r);
        EXPECT_EQ(ES_READONLY, style & ES_READONLY);
        EXPECT_EQ("look\r\nonly", after) << "neither typing nor Tab changes a viewer";
        EXPECT_EQ(0, modified);
        // Even in a viewer, Ok reports acceptance and Cancel does not.
        EXPECT_EQ(std::string(button) == "Ok", o.accepted);
    }
}

// Checks the dialog's make-up for both font choices: a sizable captioned dialog without a system
// menu, the edit as control 0, and Ok and Cancel as controls 1 and 2.
TEST_F(EditBoxTest, DialogIsTheTemplatesEditAndTwoButtons) {
    for (bool fixedFont : {false, true}) {
        SCOPED_TRACE(fixedFont ? "fixed font" : "variable font");
        Responder r;
        r.On("Edit box under test", [fixedFont](const SeenWindow& w) {
             EXPECT_EQ("#32770", w.className);
             EXPECT_EQ(WS_CAPTION | WS_THICKFRAME, w.style & (WS_CAPTION | WS_THICKFRAME));
             EXPECT_EQ(0, w.style & WS_SYSMENU) << "no close box";
             EXPECT_EQ((std::vector<std::string>{"Ok", "Cancel"}), w.buttons);
             HWND edit = EditOf(w.hwnd);
             EXPECT_EQ(0, GetDlgCtrlID(edit));
             EXPECT_EQ(1, GetDlgCtrlID(FindButton(w.hwnd, "Ok")));
             EXPECT_EQ(2, GetDlgCtrlID(FindButton(w.hwnd, "Cancel")));
             // The low four bits of a button's style hold its type, so the mask compares the type
             // alone.
             EXPECT_EQ(BS_DEFPUSHBUTTON, GetWindowLongA(FindButton(w.hwnd, "Ok"), GWL_STYLE) & 0xF);
             const LONG want = WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
                               ES_WANTRETURN;
             LONG style = GetWindowLongA(edit, GWL_STYLE);
             EXPECT_EQ(want, style & want);
             EXPECT_EQ(0, style & ES_READONLY);
             EXPECT_EQ(GetStockObject(fixedFont ? ANSI_FIXED_FONT : ANSI_VAR_FONT),
                       reinterpret_cast<HGDIOBJ>(SendMessageA(edit, WM_GETFONT, 0, 0)));
             return true;
         }).Press("Edit box under test", "Ok");
        Box box;
        box.fixedFont = fixedFont;
        // The outcome is unused; every check runs inside the handler.
        Outcome o = Show(box, r);
    }
}

// The window must open at exactly width by height. Where it fits, its client origin lands within a
// few pixels of x,y. Where it would overflow, it is pushed so that its bottom-right corner meets
// the work area's: with work.right 1920, the last case asks for a right edge of 2120 and expects
// 1920.
TEST_F(EditBoxTest, OpensWhereAskedAtItsSizeInsideTheWorkArea) {
    RECT work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    struct Case {
        int x, y, width, height;
        bool fits;
    };
    const Case cases[] = {
        {40, 40, 500, 400, true},
        // Centred on the screen, as the crash report asks: the template's
        // interim size would not fit there.
        {(work.right - 500) / 2, (work.bottom - 400) / 2, 500, 400, true},
        {work.right - 210, work.bottom - 110, 200, 100, true},
        {work.right - 100, work.bottom - 50, 300, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
        RECT window = {0, 0, 0, 0};
        POINT origin = {0, 0};
        Responder r;
        r.On("Edit box under test", [&](const SeenWindow& w) {
             window = w.rect;
             origin = ClientOrigin(w.hwnd);
             return true;
         }).Press("Edit box under test", "Ok");
        Box box;
        box.x = c.x;
        box.y = c.y;
        box.width = c.width;
        box.height = c.height;
        Outcome o = Show(box, r);
        EXPECT_EQ(c.width, window.right - window.left);
        EXPECT_EQ(c.height, window.bottom - window.top);
        if (c.fits) {
            // Dialog units are a few pixels coarse.
            EXPECT_NEAR(c.x, origin.x, 4);
            EXPECT_NEAR(c.y, origin.y, 4);
        } else {
            EXPECT_EQ(work.right, window.right);
            EXPECT_EQ(work.bottom, window.bottom);
        }
    }
}

// For the opening size and three others, the edit must fill the client area above a strip 14
// dialog units high, with Ok on the left half of the strip and Cancel on the right. For an odd
// client width of 385, Ok spans 0 to 192 and Cancel 192 to 384, because cw / 2 * 2 drops the odd
// pixel.
TEST_F(EditBoxTest, ResizingKeepsTheButtonsAlongTheBottom) {
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{0, 0}, {401, 303}, {260, 150}, {900, 700}};  // 0: as opened
    std::vector<std::string> failures;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
         for (const Size& s : sizes) {
             SCOPED_TRACE(testing::Message() << s.width << "x" << s.height);
             // A size of 0 keeps the window as it opened.
             if (s.width) SetWindowPos(w.hwnd, NULL, 0, 0, s.width, s.height, SWP_NOMOVE | SWP_NOZORDER);
             RECT client;
             GetClientRect(w.hwnd, &client);
             // Only the height is used: MapDialogRect turns 14 vertical dialog units into pixels.
             RECT unit = {0, 0, 1, 14};
             MapDialogRect(w.hwnd, &unit);
             int h = unit.bottom, cw = client.right, ch = client.bottom;
             // With any usual dialog font, each dialog unit is more than one pixel.
             EXPECT_GT(h, 14) << "14 dialog units, in pixels";
             RECT edit = ChildRect(EditOf(w.hwnd));
             RECT ok = ChildRect(FindButton(w.hwnd, "Ok"));
             RECT cancel = ChildRect(FindButton(w.hwnd, "Cancel"));
             EXPECT_EQ((std::vector<LONG>{0, 0, cw, ch - h}),
                       (std::vector<LONG>{edit.left, edit.top, edit.right, edit.bottom}));
             EXPECT_EQ((std::vector<LONG>{0, ch - h, cw / 2, ch}),
                       (std::vector<LONG>{ok.left, ok.top, ok.right, ok.bottom}));
             EXPECT_EQ((std::vector<LONG>{cw / 2, ch - h, cw / 2 * 2, ch}),
                       (std::vector<LONG>{cancel.left, cancel.top, cancel.right, cancel.bottom}));
         }
         return true;
     }).Press("Edit box under test", "Ok");
    Outcome o = Show(Box(), r);
}

// Titles of several byte lengths, some far longer than a caption usually is, must show whole and
// leave the heap intact. Repeat cuts by bytes, so a title can end partway through the repeated
// piece.
TEST_F(EditBoxTest, LongTitlesAreShownWholeWithoutHarm) {
    for (size_t bytes : {446u, 447u, 600u, 3000u}) {
        SCOPED_TRACE(bytes);
        std::string title = Repeat("Long title \xE9t\xE9 ", bytes);
        std::string caption;
        Responder r;
        // The handler is keyed by the long title itself, so it runs only if the caption matches.
        r.On(title.c_str(), [&](const SeenWindow& w) {
             caption = w.caption;
             return true;
         }).Press(title.c_str(), "Ok");
        Box box = WithText("text\nkept");
        box.title = title.c_str();
        Outcome o = Show(box, r);
        EXPECT_EQ(title, caption);
        EXPECT_TRUE(o.accepted);
        EXPECT_EQ("text\nkept", o.result);
        // Validates the whole process heap, which catches an overrun that would not crash at once.
        EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, NULL));
    }
}

// F3 with no search text set shows a "Not found!" box as the second seen window. It must neither
// move the caret from offset 2 nor insert a character.
TEST_F(EditBoxTest, F3WithoutSearchTextFindsNothing) {
    HWND edit = NULL;
    std::pair<DWORD, DWORD> before, after;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
         edit = EditOf(w.hwnd);
         // Waits for the dialog to be active so that the posted F3 reaches it.
         if (!WaitActive(w.hwnd)) return false;
         SendMessageA(edit, EM_SETSEL, 2, 2);
         before = Selection(edit);
         PostKey(edit, VK_F3);
         return true;
     })
        .On("EditBox Find",
            [&](const SeenWindow& w) {
                // Read while the box is up: once it closes, Wine's dialog
                // manager selects all as the dialog becomes active again.
                after = Selection(edit);
                return PressButton(w.hwnd, "OK") && WaitGone(w.hwnd);
            })
        .Press("Edit box under test", "Ok");
    Outcome o = Show(WithText("anything at all"), r);
    ASSERT_TRUE(o.answered);
    EXPECT_EQ("Not found!", r.Seen()[1].text);
    EXPECT_EQ(std::make_pair(DWORD(2), DWORD(2)), before);
    EXPECT_EQ(before, after) << "F3 moves nothing";
    EXPECT_EQ("anything at all", o.result) << "F3 adds no character";
}

// With the edit's parent property removed, reading the text still works but raises reports for
// both Parent and data. Ok then returns the text with LF line ends.
TEST_F(EditBoxTest, EditWithoutItsDataKeepsWorkingAndReportsIt) {
    std::string text;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
        HWND edit = EditOf(w.hwnd);
        HANDLE parent = RemovePropA(edit, "tarnkel_editbox_parent");
        // The property holds the dialog's own window handle.
        EXPECT_EQ(w.hwnd, parent);
        text = WindowText(edit);
        // Restored before Ok, so the closing runs with the property in place; the reports come
        // from the read made without it.
        SetPropA(edit, "tarnkel_editbox_parent", parent);
        return PressButton(w.hwnd, "Ok") && WaitGone(w.hwnd);
    });
    Outcome o = Show(WithText("still\nhere"), r);
    EXPECT_EQ("still\r\nhere", text);
    std::vector<std::string> reports = TakeReports();
    EXPECT_TRUE(Contains(reports, "assert Parent,")) << testing::PrintToString(reports);
    EXPECT_TRUE(Contains(reports, "assert data,")) << testing::PrintToString(reports);
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ("still\nhere", o.result);
}

// With the dialog's data property gone, either button closes the box. The caller gets no
// acceptance and keeps its text, and a report names the missing data.
TEST_F(EditBoxTest, CommandWithoutItsDataReportsAndStillCloses) {
    for (const char* button : {"Ok", "Cancel"}) {
        SCOPED_TRACE(button);
        Responder r;
        r.On("Edit box under test", [button](const SeenWindow& w) {
            RemovePropA(w.hwnd, "tarnkel_editbox_data");
            return PressButton(w.hwnd, button) && WaitGone(w.hwnd);
        });
        Outcome o = Show(WithText("lost"), r);
        EXPECT_FALSE(o.accepted);
        EXPECT_EQ("caller's text", o.result);
        std::vector<std::string> reports = TakeReports();
        EXPECT_TRUE(Contains(reports, "assert data,")) << testing::PrintToString(reports);
        EXPECT_TRUE(Contains(reports, "\"Can't get EditBoxPropData!\"")) << testing::PrintToString(reports);
    }
}

}  // namespace
