/*
 * Helpers for tests that drive another process's dialogs. They find top-level windows by process
 * and caption or class, record a window's static text and buttons, and press buttons or type by
 * posting messages; process, thread and file utilities sit alongside. A Responder runs its steps
 * on its own thread: each step waits for a window with its caption, records a SeenWindow and runs
 * the step's action, and the first failure ends the run with a message in error_. Steps are added
 * before Start, since the thread reads steps_ without a lock. Threads that touch windows switch to
 * a separate desktop if UseInputDesktop created one.
 */
#include "responder.h"

#include <stdio.h>

namespace testsupport {

namespace {

// Poll interval shared by every waiting loop here.
const DWORD kPollMs = 20;

const char kInputDesktop[] = "morvatil-desktop-input";
// Set by UseInputDesktop; while false, EnterInputDesktop leaves threads on their current desktop.
bool inputDesktopUsed = false;

std::string ClassName(HWND hwnd) {
    char name[128] = "";
    // The buffer starts empty, so a failed call yields "" and matches no class; names longer than
    // 127 characters are cut.
    GetClassNameA(hwnd, name, sizeof name);
    return name;
}

// Stripping mnemonic markers from both sides lets "OK" match a button captioned "&OK".
std::string WithoutAmpersands(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '&') out += c;
    return out;
}

// A visible, enabled top-level window of `pid` (0: any) with this caption,
// or, when `className` is given instead, of this class.
struct FindTop {
    // 0 accepts a window of any process.
    DWORD pid;
    const char* caption;
    // When non-NULL it is compared instead of the caption.
    const char* className;
    // Stays NULL until a window matches.
    HWND found;
};

BOOL CALLBACK FindTopProc(HWND hwnd, LPARAM param) {
    FindTop* f = reinterpret_cast<FindTop*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // Hidden or disabled windows are skipped, so a window disabled behind a modal box of its own
    // does not match.
    if ((f->pid != 0 && pid != f->pid) || !IsWindowVisible(hwnd) || !IsWindowEnabled(hwnd)) return TRUE;
    // Class names are compared without case; captions must match exactly.
    if (f->className != NULL ? _stricmp(ClassName(hwnd).c_str(), f->className) != 0
                             : WindowText(hwnd) != f->caption)
        return TRUE;
    f->found = hwnd;
    // FALSE stops EnumWindows at the first match.
    return FALSE;
}

struct Children {
    std::vector<HWND> list;
};

BOOL CALLBACK ChildrenProc(HWND hwnd, LPARAM param) {
    reinterpret_cast<Children*>(param)->list.push_back(hwnd);
    return TRUE;
}

std::vector<HWND> DirectChildren(HWND parent) {
    Children c;
    // EnumChildWindows visits every descendant, so the list is filtered to windows whose parent is
    // `parent`.
    EnumChildWindows(parent, ChildrenProc, reinterpret_cast<LPARAM>(&c));
    std::vector<HWND> direct;
    for (HWND h : c.list)
        if (GetParent(h) == parent) direct.push_back(h);
    return direct;
}

}  // namespace

std::string WindowText(HWND hwnd) {
    DWORD_PTR length = 0;
    // The timeout and SMTO_ABORTIFHUNG return empty text after at most 2 s, instead of blocking
    // the test on a hung window in another process. The reported length excludes the terminator,
    // hence length + 1.
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return std::string();
    std::string text(length + 1, '\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                             2000, &got))
        return std::string();
    // Trims to the characters actually copied, dropping the terminator and any unused space.
    text.resize(got);
    return text;
}

SeenWindow Describe(HWND hwnd) {
    SeenWindow seen;
    seen.hwnd = hwnd;
    GetWindowThreadProcessId(hwnd, &seen.pid);
    seen.className = ClassName(hwnd);
    seen.caption = WindowText(hwnd);
    seen.style = GetWindowLongA(hwnd, GWL_STYLE);
    GetWindowRect(hwnd, &seen.rect);
    for (HWND child : DirectChildren(hwnd)) {
        std::string cls = ClassName(child);
        std::string text = WindowText(child);
        // Non-empty Static texts are joined with newlines in enumeration order. Every Button's
        // text is kept, including empty captions and ampersands.
        if (_stricmp(cls.c_str(), "Static") == 0 && !text.empty()) {
            if (!seen.text.empty()) seen.text += "\n";
            seen.text += text;
        } else if (_stricmp(cls.c_str(), "Button") == 0) {
            seen.buttons.push_back(text);
        }
    }
    return seen;
}

HWND FindWindowOf(DWORD pid, const char* caption) {
    FindTop f = {pid, caption, NULL, NULL};
    EnumWindows(FindTopProc, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

HWND WaitForWindow(DWORD pid, const char* caption, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = FindWindowOf(pid, caption);
        if (found) return found;
        // Unsigned subtraction keeps the elapsed time right across a GetTickCount wraparound.
        if (GetTickCount() - start >= timeoutMs) return NULL;
        Sleep(kPollMs);
    }
}

HWND WaitForWindowOfClass(DWORD pid, const char* className, DWORD timeoutMs, HANDLE stop) {
    DWORD start = GetTickCount();
    for (;;) {
        FindTop f = {pid, NULL, className, NULL};
        EnumWindows(FindTopProc, reinterpret_cast<LPARAM>(&f));
        if (f.found) return f.found;
        if (GetTickCount() - start >= timeoutMs) return NULL;
        if (stop != NULL) {
            // A signalled stop event ends the wait early, with the same NULL as a timeout.
            if (WaitForSingleObject(stop, kPollMs) == WAIT_OBJECT_0) return NULL;
        } else {
            Sleep(kPollMs);
        }
    }
}

HWND FindChild(HWND parent, const char* className, int index) {
    for (HWND child : DirectChildren(parent)) {
        // index counts only children of the matching class, because index-- runs only after the
        // class test passes: index 1 is the second such child.
        if (_stricmp(ClassName(child).c_str(), className) == 0 && index-- == 0) return child;
    }
    return NULL;
}

HWND FindButton(HWND dialog, const char* text) {
    std::string want = WithoutAmpersands(text);
    for (HWND child : DirectChildren(dialog)) {
        if (_stricmp(ClassName(child).c_str(), "Button") == 0 && WithoutAmpersands(WindowText(child)) == want)
            return child;
    }
    return NULL;
}

bool PressButton(HWND dialog, const char* text) {
    HWND button = FindButton(dialog, text);
    if (button == NULL) return false;
    // Posting BN_CLICKED to the dialog needs neither focus nor a real click. true means only that
    // the message was queued.
    return PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                        reinterpret_cast<LPARAM>(button)) != 0;
}

bool WaitGone(HWND hwnd, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    // A window counts as gone once it is destroyed or hidden.
    while (IsWindow(hwnd) && IsWindowVisible(hwnd)) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(kPollMs);
    }
    return true;
}

void PostKey(HWND control, UINT vk) {
    UINT scan = MapVirtualKeyA(vk, 0);
    // lParam holds repeat count 1 and the scan code in bits 16 to 23; 0xC0000000 sets the
    // previous-state and transition bits that a key-up carries.
    PostMessageA(control, WM_KEYDOWN, vk, 1 | (scan << 16));
    PostMessageA(control, WM_KEYUP, vk, 1 | (scan << 16) | 0xC0000000u);
}

void TypeText(HWND control, const std::string& text) {
    for (char c : text) {
        // Enter and Tab go as key-down, character and key-up, so a control that reacts to either
        // key or character messages sees them. Other characters are sent only as WM_CHAR.
        if (c == '\n') {
            UINT scan = MapVirtualKeyA(VK_RETURN, 0);
            PostMessageA(control, WM_KEYDOWN, VK_RETURN, 1 | (scan << 16));
            PostMessageA(control, WM_CHAR, '\r', 1 | (scan << 16));
            PostMessageA(control, WM_KEYUP, VK_RETURN, 1 | (scan << 16) | 0xC0000000u);
        } else if (c == '\t') {
            UINT scan = MapVirtualKeyA(VK_TAB, 0);
            PostMessageA(control, WM_KEYDOWN, VK_TAB, 1 | (scan << 16));
            PostMessageA(control, WM_CHAR, '\t', 1 | (scan << 16));
            PostMessageA(control, WM_KEYUP, VK_TAB, 1 | (scan << 16) | 0xC0000000u);
        } else {
            PostMessageA(control, WM_CHAR, static_cast<unsigned char>(c), 1);
        }
    }
}

// A manual-reset event stays signalled once set, so every later wait on it in Run or the
// destructor returns at once.
Responder::Responder(DWORD pid, DWORD stepTimeoutMs)
    : pid_(pid), stepTimeout_(stepTimeoutMs), stop_(CreateEventA(NULL, TRUE, FALSE, NULL)) {}

Responder::~Responder() {
    // The thread is told to stop and given up to 10 s before its handle is closed.
    if (thread_) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
    }
    CloseHandle(stop_);
}

Responder& Responder::On(const char* caption, Action action) {
    steps_.push_back(Step{caption, action});
    return *this;
}

Responder& Responder::Press(const char* caption, const char* button) {
    std::string name = button;
    // The name is copied into the action because the action runs later on the responder thread.
    // The step succeeds only if the click was queued and the dialog then went away.
    return On(caption, [name](const SeenWindow& seen) {
        if (!PressButton(seen.hwnd, name.c_str())) return false;
        return WaitGone(seen.hwnd);
    });
}

void Responder::Start() {
    thread_ = CreateThread(NULL, 0, ThreadMain, this, 0, NULL);
}

DWORD WINAPI Responder::ThreadMain(void* self) {
    EnterInputDesktop();
    static_cast<Responder*>(self)->Run();
    return 0;
}

void Responder::Run() {
    for (const Step& step : steps_) {
        HWND hwnd = NULL;
        DWORD start = GetTickCount();
        while (hwnd == NULL) {
            hwnd = FindWindowOf(pid_, step.caption.c_str());
            if (hwnd) break;
            // The timeout is measured per step, from when that step began looking.
            if (GetTickCount() - start >= stepTimeout_) {
                error_ = "no window \"" + step.caption + "\" appeared";
                return;
            }
            if (WaitForSingleObject(stop_, kPollMs) == WAIT_OBJECT_0) {
                error_ = "stopped while waiting for \"" + step.caption + "\"";
                return;
            }
        }
        // The description is kept before the action runs, so a test can inspect what appeared even
        // when the action fails.
        seen_.push_back(Describe(hwnd));
        if (!step.action(seen_.back())) {
            error_ = "action on \"" + step.caption + "\" failed";
            return;
        }
    }
    // ok_ is set only after every step's action has returned true.
    ok_ = true;
}

bool Responder::Wait(DWORD timeoutMs) {
    // Without a started thread nothing ran, so only an empty step list counts as success.
    if (thread_ == NULL) return steps_.empty();
    if (WaitForSingleObject(thread_, timeoutMs) != WAIT_OBJECT_0) {
        SetEvent(stop_);
        WaitForSingleObject(thread_, 10000);
        // An error recorded by the thread itself is kept in preference to the timeout message.
        if (error_.empty()) error_ = "responder did not finish in time";
        return false;
    }
    return ok_;
}

namespace {
DWORD WINAPI RunFunction(void* param) {
    std::function<void()>* fn = static_cast<std::function<void()>*>(param);
    EnterInputDesktop();
    (*fn)();
    // The thread owns the heap copy and frees it after the call.
    delete fn;
    return 0;
}
}  // namespace

void UseInputDesktop() {
    // Wine shows a desktop named here as a virtual desktop of this size, one
    // window of its own on the display, so that the display's input focus
    // moving among other programs' windows leaves its foreground alone.
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Explorer\\Desktops", 0, NULL, 0, KEY_SET_VALUE, NULL,
                        &key, NULL) == ERROR_SUCCESS) {
        static const char size[] = "1280x1024";
        RegSetValueExA(key, kInputDesktop, 0, REG_SZ, reinterpret_cast<const BYTE*>(size), sizeof size);
        RegCloseKey(key);
    }
    // Kept open for the life of the program, so the desktop stays while
    // threads come and go.
    static HDESK desktop = CreateDesktopA(kInputDesktop, NULL, NULL, 0, GENERIC_ALL, NULL);
    // The static is initialised once, so later calls reuse the first result; the flag is true only
    // if that desktop was created.
    inputDesktopUsed = desktop != NULL;
}

bool EnterInputDesktop() {
    if (!inputDesktopUsed) return true;
    // A handle of the thread's own: the desktop of a thread is closed with it.
    HDESK desktop = OpenDesktopA(kInputDesktop, 0, FALSE, GENERIC_ALL);
    // Each call opens a new handle for the calling thread.
    return desktop != NULL && SetThreadDesktop(desktop);
}

bool RunOnThread(std::function<void()> fn, DWORD timeoutMs) {
    // Heap copy, because the thread may outlive this call: on timeout false is returned while the
    // function keeps running, and the thread frees the copy when it finishes.
    std::function<void()>* copy = new std::function<void()>(fn);
    HANDLE thread = CreateThread(NULL, 0, RunFunction, copy, 0, NULL);
    if (thread == NULL) {
        delete copy;
        return false;
    }
    bool done = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return done;
}

bool StartProcess(const std::string& commandLine, PROCESS_INFORMATION* pi, const char* currentDirectory) {
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    std::string mutableLine = commandLine;
    // CreateProcessA may write into the command line, so it gets a modifiable copy. Handles are
    // not inherited, and the caller owns the handles in *pi.
    return CreateProcessA(NULL, &mutableLine[0], NULL, NULL, FALSE, 0, NULL, currentDirectory, &si, pi) != 0;
}

DWORD WaitExitCode(HANDLE process, DWORD timeoutMs) {
    // 0xFFFFFFFF stands for a timeout or an unreadable code, so a process that really exits with
    // that code cannot be told apart from one.
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return 0xFFFFFFFFu;
    DWORD code = 0xFFFFFFFFu;
    GetExitCodeProcess(process, &code);
    return code;
}

std::string ExeDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    std::string dir(path, n);
    // Keeps the trailing separator. With no separator, npos + 1 wraps to 0 and the result is
    // empty.
    return dir.substr(0, dir.find_last_of("\\/") + 1);
}

std::string MakeTempDir(const char* prefix) {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    static LONG counter = 0;
    for (;;) {
        char dir[MAX_PATH];
        // With base "C:\Temp\", prefix "run" and pid 42, the first call tries "C:\Temp\run-42-1".
        // A name that already exists moves on to the next counter, and any other error returns "".
        snprintf(dir, sizeof dir, "%s%s-%lu-%ld", base, prefix, GetCurrentProcessId(),
                 InterlockedIncrement(&counter));
        if (CreateDirectoryA(dir, NULL)) return std::string(dir) + "\\";
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::string();
    }
}

bool ReadFileBytes(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    // Cleared only after the file opens, so a failed open leaves *out as it was.
    out->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    fclose(f);
    return true;
}

bool WriteFileBytes(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose is checked too, because buffered data is written when the file is closed.
    return fclose(f) == 0 && ok;
}

}  // namespace testsupport

namespace testsupport {

void TypeInDialog(HWND control, const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            // Unlike TypeText, Enter is sent only as a WM_CHAR '\r' and Tab only as key messages,
            // with no WM_CHAR.
            PostMessageA(control, WM_CHAR, '\r', 1 | (MapVirtualKeyA(VK_RETURN, 0) << 16));
        } else if (c == '\t') {
            PostKey(control, VK_TAB);
        } else {
            PostMessageA(control, WM_CHAR, static_cast<unsigned char>(c), 1);
        }
    }
}

CtrlHeld::CtrlHeld(HWND window) {
    thread_ = GetWindowThreadProcessId(window, NULL);
    // Only a thread with a message queue can be attached.
    MSG msg;
    PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
    // Attaching to the calling thread itself is not attempted; attached_ records whether the
    // detach in the destructor is needed.
    attached_ = thread_ != 0 && thread_ != GetCurrentThreadId() &&
                AttachThreadInput(GetCurrentThreadId(), thread_, TRUE);
    // Attached threads share keyboard state, so the window's thread sees Ctrl as down.
    if (attached_) SetCtrl(true);
}

CtrlHeld::~CtrlHeld() {
    if (!attached_) return;
    SetCtrl(false);
    AttachThreadInput(GetCurrentThreadId(), thread_, FALSE);
}

void CtrlHeld::SetCtrl(bool down) {
    BYTE keys[256];
    if (!GetKeyboardState(keys)) return;
    // The high bit 0x80 marks a key as down in the state table. Only that table changes; no key
    // event is generated.
    BYTE state = down ? 0x80 : 0;
    keys[VK_CONTROL] = state;
    keys[VK_LCONTROL] = state;
    SetKeyboardState(keys);
}

bool AnswerEditBox(HWND dialog, const std::string& text, const char* button, std::string* shown) {
    HWND edit = FindChild(dialog, "Edit");
    if (edit == NULL) return false;
    if (shown) *shown = WindowText(edit);
    DWORD_PTR ignored = 0;
    // Selecting the whole text (0 to -1) makes the typed text replace it. The message is sent
    // rather than posted, so the selection is in place before the typed characters are queued.
    if (!SendMessageTimeoutA(edit, EM_SETSEL, 0, -1, SMTO_ABORTIFHUNG, 2000, &ignored)) return false;
    // Posted like the typing, so the button is pressed after the last key.
    TypeInDialog(edit, text);
    return PressButton(dialog, button) && WaitGone(dialog);
}

}  // namespace testsupport
