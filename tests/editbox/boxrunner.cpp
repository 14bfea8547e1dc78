/*
 * Runs the edit box call on a thread of its own, bounded to 30 s, while a Responder answers its
 * windows from the test thread. The box's result is gathered into an Outcome. Polling helpers wait
 * for window state and read selections and positions. The fixture takes the input desktop and
 * captures assertion reports in SetUp, then fails in TearDown on any report left over.
 */
#include "boxrunner.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "tarnkellib/misc/asserthandler.h"

using namespace testsupport;

namespace editboxtest {

Box WithText(const char* initialText) {
    Box box;
    box.initialText = initialText;
    return box;
}

Outcome Show(const Box& box, Responder& r, const std::string& result) {
    // Shared with the thread, which a hung box would leave behind.
    std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
    out->result = result;
    // The responder starts before the box is shown, so it is already watching when the window
    // appears.
    r.Start();
    out->ended = RunOnThread(
        [box, out] {
            // A viewer box gets NULL for its result string.
            out->accepted = tarnkellib::EditBox(box.title, box.initialText, box.viewer ? NULL : &out->result, box.x,
                                                box.y, box.width, box.height, box.fixedFont, box.callback,
                                                box.context);
        },
        30000);
    EXPECT_TRUE(out->ended) << "the box was still up";
    // Waited on only after the call has ended or timed out, so a responder step still running is
    // reported as unanswered.
    out->answered = r.Wait();
    EXPECT_TRUE(out->answered) << r.Error();
    return *out;
}

bool WaitFor(const std::function<bool()>& condition, DWORD ms) {
    DWORD start = GetTickCount();
    while (!condition()) {
        // Unsigned subtraction keeps the elapsed time right across a tick-count wraparound.
        if (GetTickCount() - start >= ms) return false;
        Sleep(10);
    }
    return true;
}

HWND EditOf(HWND dialog) { return FindChild(dialog, "Edit"); }

bool WaitActive(HWND dialog) {
    DWORD thread = GetWindowThreadProcessId(dialog, NULL);
    HWND edit = EditOf(dialog);
    return WaitFor([&] {
        GUITHREADINFO info;
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(thread, &info) && info.hwndActive == dialog && info.hwndFocus == edit;
    });
}

std::pair<DWORD, DWORD> Selection(HWND edit) {
    DWORD start = 0, end = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return std::make_pair(start, end);
}

RECT ChildRect(HWND child) {
    RECT r;
    GetWindowRect(child, &r);
    // The two POINTs are the rectangle's corners, converted from screen to parent-client
    // coordinates.
    MapWindowPoints(NULL, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

POINT ClientOrigin(HWND hwnd) {
    POINT p = {0, 0};
    ClientToScreen(hwnd, &p);
    return p;
}

void EditBoxTest::SetUp() {
    UseInputDesktop();
    CaptureReports();
}

void EditBoxTest::TearDown() {
    // Compared against an empty vector, so any leftover report is printed in the failure.
    EXPECT_EQ(std::vector<std::string>(), TakeReports()) << "unexpected reports";
}

}  // namespace editboxtest
