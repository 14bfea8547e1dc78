// Drives real windows in tests: finds a message box or dialog by caption in
// this process or another one, reads what it shows, types into its controls
// and presses its buttons. A window that never comes fails within a bound.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// What was seen of a window.
struct SeenWindow {
    HWND hwnd = NULL;
    DWORD pid = 0;
    std::string className;
    std::string caption;
    std::string text;                  // the texts of its Static children, joined with "\n"
    std::vector<std::string> buttons;  // the texts of its Button children, in child order
    LONG style = 0;
    RECT rect = {0, 0, 0, 0};          // screen coordinates
};

// A window's text, read with WM_GETTEXT (works across processes).
std::string WindowText(HWND hwnd);
SeenWindow Describe(HWND hwnd);

// A visible, enabled top-level window of process `pid` (0: of any process)
// with exactly this caption, waited for up to `timeoutMs`; NULL when none came.
HWND WaitForWindow(DWORD pid, const char* caption, DWORD timeoutMs = 5000);
// Like WaitForWindow without waiting: NULL when there is none now.
HWND FindWindowOf(DWORD pid, const char* caption);

// A visible, enabled top-level window of this class of process `pid` (0: of any
// process), waited for up to `timeoutMs`; NULL when none came, or as soon as
// `stop` (when given) is signalled. Finds windows without a caption, such as
// a popup menu (class "#32768").
HWND WaitForWindowOfClass(DWORD pid, const char* className, DWORD timeoutMs = 5000, HANDLE stop = NULL);

// The `index`-th child of this class (0 first), in child order.
HWND FindChild(HWND parent, const char* className, int index = 0);
// The button whose text is `text`, ignoring '&' ("Retry" finds "&Retry").
HWND FindButton(HWND dialog, const char* text);

// Presses a button as a click does: BN_CLICKED to its parent.
bool PressButton(HWND dialog, const char* text);
// True once the window is destroyed or hidden, within the bound.
bool WaitGone(HWND hwnd, DWORD timeoutMs = 5000);

// Posted keyboard messages, as typing reaches a focused control: each byte
// a WM_CHAR, '\n' as the Enter key, '\t' as the Tab key.
void TypeText(HWND control, const std::string& text);
void PostKey(HWND control, UINT vk);

// A desktop for the tests that hold the "desktop-input" resource lock. The
// foreground window, the focus and the activation of windows are one for
// the desktop, and the other tests running beside those open boxes that take
// them at any moment. After UseInputDesktop, every thread that RunOnThread or
// a Responder starts shows and finds its windows on a desktop that only the
// lock's holders use, one at a time; a thread of the test's own enters it
// with EnterInputDesktop. The program's other threads stay where they were.
void UseInputDesktop();
// Puts the calling thread (which must have no window yet) on that desktop,
// once UseInputDesktop has been called; false when it could not.
bool EnterInputDesktop();

// Answers the windows of one process, step by step, on a thread of its own.
class Responder {
public:
    // Returns false when the step failed; the responder stops there.
    using Action = std::function<bool(const SeenWindow& seen)>;

    explicit Responder(DWORD pid = GetCurrentProcessId(), DWORD stepTimeoutMs = 5000);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Waits for a window with this caption, records what it shows, acts.
    Responder& On(const char* caption, Action action);
    // Presses the button and waits for the window to go away.
    Responder& Press(const char* caption, const char* button);

    void Start();
    // True when every step ran and succeeded within the bound.
    bool Wait(DWORD timeoutMs = 20000);
    const std::vector<SeenWindow>& Seen() const { return seen_; }
    const std::string& Error() const { return error_; }

private:
    struct Step {
        std::string caption;
        Action action;
    };
    static DWORD WINAPI ThreadMain(void* self);
    void Run();

    DWORD pid_;
    DWORD stepTimeout_;
    std::vector<Step> steps_;
    std::vector<SeenWindow> seen_;
    std::string error_;
    HANDLE thread_ = NULL;
    HANDLE stop_ = NULL;
    bool ok_ = false;
};

// Runs `fn` on a thread of its own and waits for it; false when it did not
// return within the bound (the thread is then left behind, stuck).
bool RunOnThread(std::function<void()> fn, DWORD timeoutMs = 20000);

// Runs a program; `commandLine` includes the program's quoted path.
bool StartProcess(const std::string& commandLine, PROCESS_INFORMATION* pi, const char* currentDirectory = NULL);
// The exit code, or 0xFFFFFFFF when the process did not end within the bound.
DWORD WaitExitCode(HANDLE process, DWORD timeoutMs = 20000);
// The directory holding the test program (build/bin), with a trailing '\'.
std::string ExeDir();
// A fresh empty directory under the temp directory, with a trailing '\'.
std::string MakeTempDir(const char* prefix);
// Reads or writes a whole file; ReadFileText returns false when it cannot.
bool ReadFileBytes(const std::string& path, std::string* out);
bool WriteFileBytes(const std::string& path, const std::string& data);

// Typing into an edit control of a dialog, whose message loop translates
// keys. TypeText does not fit there: under Wine the loop's TranslateMessage
// posts the character of each posted Enter key-down behind everything already
// posted, so a multi-line edit gets the line break twice, the second one late.
// Here '\n' is the Enter character alone (the edit makes its line break from
// it), '\t' the Tab key alone (a dialog's edit ignores the tab character; the
// edit box inserts tabs on the key), every other byte a WM_CHAR.
void TypeInDialog(HWND control, const std::string& text);

// Holds Ctrl down for the thread that owns `window`, as a user holding the key
// would, without real input and whatever window is in the foreground: the
// calling thread shares that thread's input state (AttachThreadInput) and sets
// Ctrl in it. Keys posted meanwhile (PostKey) arrive as Ctrl+key, with the
// characters the keyboard would give. Released when this goes out of scope,
// so keep it until the key's effect has been seen. Tests that use it take the
// "desktop-input" resource lock: real input meanwhile can reset the state.
class CtrlHeld {
public:
    explicit CtrlHeld(HWND window);
    ~CtrlHeld();
    CtrlHeld(const CtrlHeld&) = delete;
    CtrlHeld& operator=(const CtrlHeld&) = delete;
    bool Held() const { return attached_; }

private:
    void SetCtrl(bool down);
    DWORD thread_ = 0;
    bool attached_ = false;
};

// Answers an edit box (a dialog with a multi-line Edit and Ok/Cancel, in any
// process): replaces the text of its first Edit control with `text` typed
// through TypeInDialog, then presses `button` and waits for the box to go.
// `shown` (may be null) receives the text the Edit held before.
bool AnswerEditBox(HWND dialog, const std::string& text, const char* button, std::string* shown = NULL);

}  // namespace testsupport
