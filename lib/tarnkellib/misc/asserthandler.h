// The assert handler: every broken invariant and every failed system call of
// the program is reported here, to the debugger output, an optional log file
// and callback, and an Abort/Retry/Ignore box that can silence a site for good.
#pragma once

#include <stdio.h>

namespace tarnkellib {

// A call site handed to ReportAssertMessage; built on the caller's stack and
// only borrowed for the call.
struct AssertSite {
    const char* Expression;
    const char* File;
    const char* Function;
    int Line;

    AssertSite(const char* expression, const char* file, const char* function, int line)
        : Expression(expression), File(file), Function(function), Line(line) {}
};

typedef void (__cdecl* AssertLogCallbackFn)(const char* format, ...);

// Knobs, read at every report.
extern int AssertsEnabled;     // 0: reports do nothing at all
extern int AssertNoDialogs;    // non-zero: no box, no question
extern int AssertAutoIgnore;   // non-zero: no question, every reported site is ignored afterwards
extern const char* AssertLogFilename;
extern FILE* AssertLogFile;
extern AssertLogCallbackFn AssertLogCallback;

// Abort ends the process, unless a hook is armed. Then Abort calls it on the
// reporting thread instead, and the report returns to its caller as after
// Ignore, without the question: for work that must not be cut off half-way.
// The hook runs inside the report, under its lock, and only notes that the
// user chose Abort; the work, checking that note after each of its reports,
// stops there and winds itself back. Work with nothing to wind back may
// instead end the process from its hook, with an exit code of its own.
typedef void (__cdecl* AssertAbortFn)(void* context);
struct AssertAbortHook {
    AssertAbortFn run;  // NULL: none armed
    void* context;
};
// Arms `hook` for every thread's reports; one with a NULL `run` disarms.
// Returns the hook armed before.
AssertAbortHook SetAssertAbortHook(AssertAbortHook hook);

void __cdecl ReportAssert(const wchar_t* expression, const wchar_t* file, int line);
void __cdecl ReportAssertMessage(const AssertSite* site, const char* format, ...);

// The library's logging call; compiled empty in this program.
void __cdecl LogPrintf(int level, const char* format, ...);

}  // namespace tarnkellib

#define TK_WIDEN_(text) L##text
#define TK_WIDEN(text) TK_WIDEN_(text)

// Checks e (evaluated once) and reports it when false.
#define ASSERT(e) \
    ((e) ? (void)0 : ::tarnkellib::ReportAssert(TK_WIDEN(#e), TK_WIDEN(__FILE__), __LINE__))

// Checks e and reports it under `text` rather than its own source: for a
// check whose report keeps the wording callers know although the field it
// tests is reached another way now.
#define ASSERT_AS(e, text) \
    ((e) ? (void)0 : ::tarnkellib::ReportAssert(TK_WIDEN(text), TK_WIDEN(__FILE__), __LINE__))

// Evaluates e in every build, whatever the knobs say; reports a false result.
#define verify(e) \
    ((e) ? (void)0 \
         : ::tarnkellib::ReportAssert(L" verify( " TK_WIDEN(#e) L" )", TK_WIDEN(__FILE__), __LINE__))

// verify for a check whose result the caller still needs: evaluates e once,
// reports a false result as verify does, and yields it.
#define verified(e) \
    ((e) ? true : (::tarnkellib::ReportAssert(L" verify( " TK_WIDEN(#e) L" )", TK_WIDEN(__FILE__), __LINE__), false))

// Reports `text`, the source text of a verify, as failed at this line: for a
// check whose condition is written apart from the call it reports.
#define REPORT_VERIFY_FAILED(text) \
    ::tarnkellib::ReportAssert(L" verify( " TK_WIDEN(text) L" )", TK_WIDEN(__FILE__), __LINE__)

// Reports unconditionally with a formatted message, from a site built here.
#define ASSERT_MESSAGE(e, function, ...)                                                    \
    do {                                                                                    \
        if (!(e)) {                                                                         \
            ::tarnkellib::AssertSite assert_site_(#e, __FILE__, function, __LINE__);        \
            ::tarnkellib::ReportAssertMessage(&assert_site_, __VA_ARGS__);                  \
        }                                                                                   \
    } while (0)
