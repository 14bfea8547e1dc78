// Runs the edit box under test on a thread of its own while a responder
// answers it, and gathers the assertions it reports instead of showing them.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "responder.h"
#include "tarnkellib/misc/editbox.h"

namespace editboxtest {

struct Box {
    const char* title = "Edit box under test";
    const char* initialText = NULL;
    bool viewer = false;  // no result string
    int x = 40, y = 40, width = 500, height = 400;
    bool fixedFont = false;
    tarnkellib::EditBoxCallback callback = NULL;
    void* context = NULL;
};

// A box with this initial text and the other arguments as above.
Box WithText(const char* initialText);

struct Outcome {
    bool ended = false;     // the call returned within the bound
    bool answered = false;  // every step of the responder ran
    bool accepted = false;
    std::string result;
};

// Starts `r`, shows the box and waits for both; a box still up after the
// bound, or a step that failed, fails the test. `result` is the caller's
// string before the call.
Outcome Show(const Box& box, testsupport::Responder& r, const std::string& result = "caller's text");

// Waits up to `ms` for `condition`, polling.
bool WaitFor(const std::function<bool()>& condition, DWORD ms = 5000);

HWND EditOf(HWND dialog);
// Waits until the dialog is the active window of its thread with the focus
// in its edit control, the state in which keys reach the box as typed.
bool WaitActive(HWND dialog);
std::pair<DWORD, DWORD> Selection(HWND edit);
// A child's rectangle in its parent's client coordinates.
RECT ChildRect(HWND child);
// The top-left of a window's client area on the screen.
POINT ClientOrigin(HWND hwnd);

// The boxes open on the desktop of the "desktop-input" lock's holders
// (testsupport::UseInputDesktop): what a key does may depend on which window
// is active, and other tests' boxes would take the activation at any time.
class EditBoxTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test on any report nobody took.
    void TearDown() override;
};

}  // namespace editboxtest
