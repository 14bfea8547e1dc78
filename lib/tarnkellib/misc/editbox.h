// A modal, resizable dialog with one large multi-line edit control and Ok and
// Cancel below it, built from an in-memory template: asks the user for text.
// The edit control knows a few keys: Tab inserts a tab, Ctrl+Enter accepts,
// Ctrl+A selects all, Ctrl+F searches, F3 finds the next match; other Ctrl
// keys go to an optional callback.
#pragma once

#include <string>

namespace tarnkellib {

// Called for a Ctrl key the edit box does not handle itself, with the
// caller's context, the whole current text (CR LF line ends), the virtual-key
// code and a flag to set to close the box as if Ok had been pressed. Returns
// true when it handled the key (the key is swallowed), false to let the edit
// control have it.
typedef bool (*EditBoxCallback)(void* context, const char* text, int key, bool* close);

// The control ID of the edit control; Ok is IDOK (1) and Cancel IDCANCEL (2).
const int EditTextChildID = 0;

// Shows the box on the calling thread until the user closes it. `title` is
// ANSI text; `initialText` has LF line ends (null: empty); `x`, `y` are the
// box's top-left on the screen and `width`, `height` its outer size, in
// pixels. Returns true when the box ended with Ok; only then is `*result`
// replaced, with LF line ends. A null `result` makes the box a read-only viewer.
bool EditBox(const char* title, const char* initialText, std::string* result, int x, int y, int width,
             int height, bool fixedFont, EditBoxCallback callback = NULL, void* callbackContext = NULL);

}  // namespace tarnkellib
