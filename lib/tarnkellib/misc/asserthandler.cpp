#include "asserthandler.h"

#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <map>

namespace tarnkellib {

int AssertsEnabled = 1;
int AssertNoDialogs = 0;
int AssertAutoIgnore = 0;
const char* AssertLogFilename = NULL;
FILE* AssertLogFile = NULL;
AssertLogCallbackFn AssertLogCallback = NULL;

namespace {

// A site's identity: line, file pointer, expression pointer, compared in that
// order. Two sites with equal texts at different addresses differ.
struct AssertKey {
    uint32_t line;
    uint32_t file;
    uint32_t expression;

    bool operator<(const AssertKey& o) const {
        if (line != o.line) return line < o.line;
        if (file != o.file) return file < o.file;
        return expression < o.expression;
    }
};

AssertKey MakeKey(int line, const void* file, const void* expression) {
    AssertKey key;
    key.line = static_cast<uint32_t>(line);
    key.file = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
    key.expression = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(expression));
    return key;
}

// A critical section created on first use. Zero-initialised, so it is usable
// by reports made while other globals are still being constructed; when two
// threads make the first report at once, one creates it and the other waits.
struct LazyLock {
    volatile LONG state;  // 0 none, 1 being created, 2 ready
    CRITICAL_SECTION section;

    void Enter() {
        if (InterlockedCompareExchange(&state, 0, 0) != 2) {
            if (InterlockedCompareExchange(&state, 1, 0) == 0) {
                InitializeCriticalSection(&section);
                InterlockedExchange(&state, 2);
            } else {
                while (InterlockedCompareExchange(&state, 0, 0) != 2) Sleep(0);
            }
        }
        EnterCriticalSection(&section);
    }
    void Leave() { LeaveCriticalSection(&section); }
};

// One lock per form, held for a whole report. The two forms share the ignore
// list, so a third lock guards the list itself while it is read or written.
LazyLock WideLock;
LazyLock NarrowLock;
LazyLock IgnoredLock;
// Guards the abort hook, which one thread may arm while another reports.
LazyLock AbortHookLock;
AssertAbortHook AbortHook = {NULL, NULL};

class LockScope {
public:
    explicit LockScope(LazyLock& lock) : lock_(lock) { lock_.Enter(); }
    ~LockScope() { lock_.Leave(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    LazyLock& lock_;
};

std::map<AssertKey, bool>& IgnoredAsserts() {
    static std::map<AssertKey, bool> ignored;
    return ignored;
}

bool IsIgnored(const AssertKey& key) {
    LockScope guard(IgnoredLock);
    const std::map<AssertKey, bool>& ignored = IgnoredAsserts();
    std::map<AssertKey, bool>::const_iterator it = ignored.find(key);
    return it != ignored.end() && it->second;
}

void SetIgnored(const AssertKey& key) {
    LockScope guard(IgnoredLock);
    IgnoredAsserts()[key] = true;
}

// Formats into a fixed buffer, cutting what does not fit; always terminated.
void FormatV(char* buffer, size_t size, const char* format, va_list args) {
    if (size == 0) return;
    int n = vsnprintf(buffer, size, format, args);
    if (n < 0 || static_cast<size_t>(n) >= size) buffer[size - 1] = 0;
}

void Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(buffer, size, format, args);
    va_end(args);
}

// Wide text to the ANSI code page, cut to fit.
void ToAnsi(const wchar_t* text, char* out, int size) {
    out[0] = 0;
    if (text == NULL) {
        lstrcpynA(out, "(null)", size);
        return;
    }
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, size, NULL, NULL);
    if (n == 0) {
        // Too long for the buffer: convert through the heap and cut.
        int need = WideCharToMultiByte(CP_ACP, 0, text, -1, NULL, 0, NULL, NULL);
        if (need <= 0) return;
        char* whole = static_cast<char*>(malloc(need));
        if (whole == NULL) return;
        WideCharToMultiByte(CP_ACP, 0, text, -1, whole, need, NULL, NULL);
        lstrcpynA(out, whole, size);
        free(whole);
    }
}

const char* OrNull(const char* text) { return text ? text : "(null)"; }

// Steps shared by both forms once the report text is composed: debugger
// output, log file and callback, the box, the ignore list. `logLine` writes
// the form's log line given the time stamp; `callback` calls the log callback.
template <typename LogLineFn, typename CallbackFn>
void Deliver(const AssertKey& key, const char* text, LogLineFn logLine, CallbackFn callback) {
    OutputDebugStringA(text);
    OutputDebugStringA("\n");

    if (AssertLogFile || AssertLogFilename || AssertLogCallback) {
        if (AssertLogFile == NULL && AssertLogFilename != NULL)
            AssertLogFile = fopen(AssertLogFilename, "ac");
        char stamp[256];
        stamp[0] = 0;
        __time64_t now = _time64(NULL);
        struct tm* local = _localtime64(&now);
        if (local) strftime(stamp, sizeof stamp, "%Y%m%d-%H-%M-%S", local);
        if (AssertLogFile) {
            logLine(AssertLogFile, stamp);
            fflush(AssertLogFile);
        }
        if (AssertLogCallback) callback(AssertLogCallback);
    }

    if (AssertNoDialogs == 0) {
        // A game may have hidden the cursor; the box needs it. Bounded in
        // case the count never climbs.
        for (int i = 0; i < 1000 && ShowCursor(TRUE) < 0; ++i) {
        }
        int answer = MessageBoxA(NULL, text, "Assert!",
                                 MB_ABORTRETRYIGNORE | MB_ICONHAND | MB_DEFBUTTON2 | MB_TASKMODAL);
        if (answer == IDABORT) {
            AssertAbortHook hook;
            {
                LockScope guard(AbortHookLock);
                hook = AbortHook;
            }
            if (hook.run == NULL) exit(0);
            hook.run(hook.context);
            return;
        } else if (answer == IDRETRY) {
            // Without a debugger the breakpoint would kill the process:
            // then Retry simply lets the program go on, like Ignore
            // without the question.
            if (IsDebuggerPresent()) DebugBreak();
        } else if (answer == IDIGNORE) {
            if (AssertAutoIgnore == 0 &&
                MessageBoxA(NULL, "Ignore Forever?", "Ignore Assert", MB_YESNO | MB_TASKMODAL) == IDYES)
                SetIgnored(key);
        }
    }

    if (AssertAutoIgnore != 0) SetIgnored(key);
}

}  // namespace

AssertAbortHook SetAssertAbortHook(AssertAbortHook hook) {
    LockScope guard(AbortHookLock);
    const AssertAbortHook before = AbortHook;
    AbortHook = hook;
    return before;
}

void __cdecl ReportAssert(const wchar_t* expression, const wchar_t* file, int line) {
    if (AssertsEnabled == 0) return;
    LockScope guard(WideLock);

    AssertKey key = MakeKey(line, file, expression);
    if (IsIgnored(key)) return;

    char expressionA[508];
    char fileA[508];
    ToAnsi(expression, expressionA, sizeof expressionA);
    ToAnsi(file, fileA, sizeof fileA);

    char text[508];
    Format(text, sizeof text,
           "%s(%d) : Assert!\n%s\nHit Abort to exit, Retry to debug, Ignore to continue", fileA, line,
           expressionA);

    Deliver(
        key, text,
        [&](FILE* log, const char* stamp) {
            fprintf(log, "%s - %s, File: %s, Line: %d\n", stamp, expressionA, fileA, line);
        },
        [&](AssertLogCallbackFn cb) { cb("assert %ls, File: %ls, Line: %d\n", expression, file, line); });
}

void __cdecl ReportAssertMessage(const AssertSite* site, const char* format, ...) {
    if (AssertsEnabled == 0 || site == NULL) return;
    LockScope guard(NarrowLock);

    AssertKey key = MakeKey(site->Line, site->File, site->Expression);
    if (IsIgnored(key)) return;

    char message[504];
    message[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        FormatV(message, sizeof message, format, args);
        va_end(args);
    }

    const char* expression = OrNull(site->Expression);
    const char* file = OrNull(site->File);
    const int line = site->Line;

    char text[1000];
    Format(text, sizeof text,
           "%s(%d) : Assert!\n%s\nMessage: \"%s\"\nHit Abort to exit, Retry to debug, Ignore to continue", file,
           line, expression, message);

    Deliver(
        key, text,
        [&](FILE* log, const char* stamp) {
            fprintf(log, "%s - %s, \"%s\", File: %s, Line: %d\n", stamp, expression, message, file, line);
        },
        [&](AssertLogCallbackFn cb) { cb("assert %s, \"%s\", File: %s, Line: %d\n", expression, message, file, line); });
}

}  // namespace tarnkellib
