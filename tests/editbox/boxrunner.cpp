#include "boxrunner.h"

#include "assertrecorder.h"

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
    r.Start();
    out->ended = RunOnThread(
        [box, out] {
            out->accepted = tarnkellib::EditBox(box.title, box.initialText, box.viewer ? NULL : &out->result, box.x,
                                                box.y, box.width, box.height, box.fixedFont, box.callback,
                                                box.context);
        },
        30000);
    EXPECT_TRUE(out->ended) << "the box was still up";
    out->answered = r.Wait();
    EXPECT_TRUE(out->answered) << r.Error();
    return *out;
}

std::vector<std::string> TakeReports() { return AssertRecorder::Take(); }

bool WaitFor(const std::function<bool()>& condition, DWORD ms) {
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start >= ms) return false;
        Sleep(10);
    }
    return true;
}

HWND EditOf(HWND dialog) { return FindChild(dialog, "Edit"); }

std::pair<DWORD, DWORD> Selection(HWND edit) {
    DWORD start = 0, end = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    return std::make_pair(start, end);
}

RECT ChildRect(HWND child) {
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(NULL, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

POINT ClientOrigin(HWND hwnd) {
    POINT p = {0, 0};
    ClientToScreen(hwnd, &p);
    return p;
}

void EditBoxTest::SetUp() {
    AssertRecorder::Start();
}

void EditBoxTest::TearDown() {
    EXPECT_EQ(std::vector<std::string>(), TakeReports()) << "unexpected reports";
}

}  // namespace editboxtest
