// The edit box's Ctrl keys. Ctrl is held in the dialog thread's input state
// (CtrlHeld) while the key is posted, so the keys reach the box whatever
// window of the desktop is in the foreground; which of the box's windows is
// active still decides where the focus goes after the find box.
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "boxrunner.h"
#include "gtest/gtest.h"
#include "responder.h"

using namespace editboxtest;
using namespace testsupport;

namespace {

const DWORD kPid = GetCurrentProcessId();

std::pair<DWORD, DWORD> Range(DWORD start, DWORD end) { return std::make_pair(start, end); }

TEST_F(EditBoxTest, CtrlEnterAcceptsWithoutAStrayCharacterAndEnterAloneBreaksTheLine) {
    std::string afterEnter;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
        HWND edit = EditOf(w.hwnd);
        SendMessageA(edit, EM_SETSEL, 4, 4);
        PostKey(edit, VK_RETURN);
        if (!WaitFor([&] { return WindowText(edit) == "line\r\n"; })) return false;
        afterEnter = WindowText(edit);
        CtrlHeld ctrl(w.hwnd);
        EXPECT_TRUE(ctrl.Held());
        PostKey(edit, VK_RETURN);
        return WaitGone(w.hwnd);
    });
    Outcome o = Show(WithText("line"), r);
    EXPECT_EQ("line\r\n", afterEnter);
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ("line\n", o.result);
}

TEST_F(EditBoxTest, CtrlASelectsAllAndAAloneTypes) {
    std::pair<DWORD, DWORD> selected;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
        HWND edit = EditOf(w.hwnd);
        SendMessageA(edit, EM_SETSEL, 3, 3);
        {
            CtrlHeld ctrl(w.hwnd);
            PostKey(edit, 'A');
            WaitFor([&] { return Selection(edit) == Range(0, 8); });
            selected = Selection(edit);
        }
        SendMessageA(edit, EM_SETSEL, 8, 8);
        PostKey(edit, 'A');
        return WaitFor([&] { return WindowText(edit) == "abc\r\ndefa"; }) && PressButton(w.hwnd, "Ok") &&
               WaitGone(w.hwnd);
    });
    Outcome o = Show(WithText("abc\ndef"), r);
    EXPECT_EQ(Range(0, 8), selected);
    EXPECT_EQ("abc\ndefa", o.result);
}

// Opens the find box with Ctrl+F; NULL when it did not come.
HWND OpenFindBox(HWND dialog) {
    CtrlHeld ctrl(dialog);
    PostKey(EditOf(dialog), 'F');
    return WaitForWindow(kPid, "EditBox Find...", 5000);
}

TEST_F(EditBoxTest, FindIgnoresCaseStepsWithF3AndStopsAfterTheLastMatch) {
    RECT work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    RECT dialogRect = {0, 0, 0, 0};
    POINT findOrigin = {0, 0};
    std::string firstShown = "?", secondShown = "?";
    std::vector<std::pair<DWORD, DWORD>> matches;
    std::string notFound;
    std::pair<DWORD, DWORD> afterNotFound, afterCancel;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
        dialogRect = w.rect;
        HWND edit = EditOf(w.hwnd);
        if (!WaitActive(w.hwnd)) return false;
        SendMessageA(edit, EM_SETSEL, 0, 0);

        HWND find = OpenFindBox(w.hwnd);
        if (find == NULL) return false;
        findOrigin = ClientOrigin(find);
        if (!AnswerEditBox(find, "alpha", "Ok", &firstShown)) return false;
        WaitFor([&] { return Selection(edit) == Range(0, 5); });
        matches.push_back(Selection(edit));
        // Each F3 starts from a selection set here: the dialog manager may
        // select all whenever the dialog becomes active again after a box.
        for (std::pair<DWORD, DWORD> from : {Range(0, 5), Range(12, 17)}) {
            SendMessageA(edit, EM_SETSEL, from.first, from.second);
            PostKey(edit, VK_F3);
            WaitFor([&] { return Selection(edit) != from; });
            matches.push_back(Selection(edit));
        }

        SendMessageA(edit, EM_SETSEL, 25, 30);
        PostKey(edit, VK_F3);
        HWND box = WaitForWindow(kPid, "EditBox Find", 5000);
        if (box == NULL) return false;
        notFound = Describe(box).text;
        afterNotFound = Selection(edit);
        if (!PressButton(box, "OK") || !WaitGone(box)) return false;

        SendMessageA(edit, EM_SETSEL, 0, 0);
        find = OpenFindBox(w.hwnd);
        if (find == NULL) return false;
        secondShown = WindowText(EditOf(find));
        if (!PressButton(find, "Cancel") || !WaitGone(find) || !WaitActive(w.hwnd)) return false;
        afterCancel = Selection(edit);
        return PressButton(w.hwnd, "Ok") && WaitGone(w.hwnd);
    });
    Box box = WithText("Alpha beta\nALPHA gamma\nalpha");
    // Centred on the screen, as the crash report opens it: the find box at
    // its centre lies in the lower right part of the screen.
    box.x = (work.right - 500) / 2;
    box.y = (work.bottom - 400) / 2;
    Outcome o = Show(box, r);

    EXPECT_EQ("", firstShown);
    EXPECT_NEAR((dialogRect.left + dialogRect.right) / 2, findOrigin.x, 4);
    EXPECT_NEAR((dialogRect.top + dialogRect.bottom) / 2, findOrigin.y, 4);
    // Offsets count the CR LF of each line end.
    EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{Range(0, 5), Range(12, 17), Range(25, 30)}), matches);
    EXPECT_EQ("Not found!", notFound);
    EXPECT_EQ(Range(25, 30), afterNotFound) << "no wrap-around";
    EXPECT_EQ("alpha", secondShown);
    EXPECT_EQ(Range(0, 0), afterCancel) << "a cancelled find box searches nothing and selects nothing";
    EXPECT_EQ("Alpha beta\nALPHA gamma\nalpha", o.result);
}

// Records what the callback was given, and answers by key: End is left to the
// edit control, Delete is swallowed, Q closes the box.
struct Calls {
    std::mutex lock;
    std::vector<int> keys;
    std::vector<std::string> texts;

    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return keys.size();
    }
};

bool KeyCallback(void* context, const char* text, int key, bool* close) {
    Calls* calls = static_cast<Calls*>(context);
    {
        std::lock_guard<std::mutex> hold(calls->lock);
        calls->keys.push_back(key);
        calls->texts.push_back(text);
    }
    if (key == 'Q') *close = true;
    return key != VK_END;
}

TEST_F(EditBoxTest, CallbackGetsCtrlKeysAndCanCloseTheBox) {
    Calls calls;
    std::pair<DWORD, DWORD> afterEnd;
    std::string afterDelete;
    Responder r;
    r.On("Edit box under test", [&](const SeenWindow& w) {
        HWND edit = EditOf(w.hwnd);
        SendMessageA(edit, EM_SETSEL, 0, 0);
        CtrlHeld ctrl(w.hwnd);
        PostKey(edit, VK_END);  // left to the edit control: to the end
        WaitFor([&] { return calls.Count() == 1 && Selection(edit) == Range(8, 8); });
        afterEnd = Selection(edit);

        SendMessageA(edit, EM_SETSEL, 0, 0);
        PostKey(edit, VK_DELETE);  // Ctrl+Delete would cut the line; swallowed
        PostMessageA(edit, WM_CHAR, 'x', 1);  // behind it: once typed, Delete was handled
        WaitFor([&] { return WindowText(edit)[0] == 'x'; });
        afterDelete = WindowText(edit);

        PostKey(edit, 'Q');
        return WaitGone(w.hwnd);
    });
    Box box = WithText("one\ntwo");
    box.callback = KeyCallback;
    box.context = &calls;
    Outcome o = Show(box, r);
    EXPECT_EQ((std::vector<int>{VK_END, VK_DELETE, 'Q'}), calls.keys);
    EXPECT_EQ((std::vector<std::string>{"one\r\ntwo", "one\r\ntwo", "xone\r\ntwo"}), calls.texts);
    EXPECT_EQ(Range(8, 8), afterEnd);
    EXPECT_EQ("xone\r\ntwo", afterDelete);
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ("xone\ntwo", o.result) << "Ctrl+Q adds no character";
}

}  // namespace
