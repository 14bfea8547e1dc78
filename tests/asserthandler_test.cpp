/*
 * Exercises the assert handler's reporting through several channels. Message boxes and the Ignore
 * Forever question are answered by a Responder that presses buttons. Debugger output is caught by
 * a vectored exception handler, and the log file and callback are read back after each report. The
 * abort path is tested both through an armed hook and in a child process. A fixture resets the
 * handler's globals before each test. Reports that may show a box run on their own thread with a
 * timeout, so an unanswered box fails the test instead of hanging it.
 */
#include <windows.h>

#include <stdarg.h>

#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "responder.h"
#include "tarnkellib/misc/asserthandler.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

// What reached the debugger output: OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C before anything else, so a vectored handler sees each
// string and lets it go on as usual.
CRITICAL_SECTION OutputLock;
// OutputLock guards this list because the handler runs on whichever thread printed, including
// RunOnThread's threads.
std::vector<std::string> Output;

// For DBG_PRINTEXCEPTION_C, parameter 1 is the printed ANSI string. Returning
// EXCEPTION_CONTINUE_SEARCH leaves the exception to its usual handling, so the print goes on
// unchanged.
LONG CALLBACK CatchDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
        EnterCriticalSection(&OutputLock);
        Output.push_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
        LeaveCriticalSection(&OutputLock);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The swap under the lock hands back everything printed since the last take and leaves the list
// empty.
std::vector<std::string> TakeOutput() {
    EnterCriticalSection(&OutputLock);
    std::vector<std::string> out;
    out.swap(Output);
    LeaveCriticalSection(&OutputLock);
    return out;
}

// The log callback's calls, formatted, with the format pointer it got.
std::vector<std::string> CallbackLines;
// The format pointer is kept so tests can check which format string the handler chose, not only
// the text it produced.
std::vector<const char*> CallbackFormats;

// Formats into a 2048-byte buffer. vsnprintf cuts anything longer.
void __cdecl RecordCallback(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    CallbackFormats.push_back(format);
    CallbackLines.push_back(line);
}

class AssertHandlerTest : public ::testing::Test {
protected:
    // Runs once per suite. The handler goes first in the chain and is never removed, so it stays
    // for the rest of the process.
    static void SetUpTestSuite() {
        InitializeCriticalSection(&OutputLock);
        AddVectoredExceptionHandler(1, CatchDebugOutput);
    }
    // Resets every handler setting to its interactive defaults with no log file. TakeOutput
    // discards strings left over from earlier tests.
    void SetUp() override {
        AssertsEnabled = 1;
        AssertNoDialogs = 0;
        AssertAutoIgnore = 0;
        AssertLogFilename = NULL;
        AssertLogFile = NULL;
        AssertLogCallback = NULL;
        CallbackLines.clear();
        CallbackFormats.clear();
        TakeOutput();
    }
    void TearDown() override {
        if (AssertLogFile) fclose(AssertLogFile);
        AssertLogFile = NULL;
    }
};

// Fixed last line of every box text.
const char kTail[] = "Hit Abort to exit, Retry to debug, Ignore to continue";

// Reports on a thread of its own so that a box nobody answers cannot hang the test.
bool Report(const wchar_t* expression, const wchar_t* file, int line) {
    // Answers false when the report has not returned within 15 seconds.
    return RunOnThread([=] { ReportAssert(expression, file, line); }, 15000);
}

TEST_F(AssertHandlerTest, BoxShowsTheReportAndIgnoreForeverSkipsTheSiteLater) {
    static const wchar_t* const expression = L"count == 3";
    Responder r;
    // Press Ignore in the box, then Yes to the "Ignore Assert" question.
    r.Press("Assert!", "Ignore").Press("Ignore Assert", "Yes").Start();
    ASSERT_TRUE(Report(expression, L"game.cpp", 42));
    ASSERT_TRUE(r.Wait()) << r.Error();

    const SeenWindow& box = r.Seen()[0];
    EXPECT_EQ("game.cpp(42) : Assert!\ncount == 3\n" + std::string(kTail), box.text);
    EXPECT_EQ((std::vector<std::string>{"&Abort", "&Retry", "&Ignore"}), box.buttons);
    EXPECT_EQ("Ignore Forever?", r.Seen()[1].text);
    EXPECT_EQ((std::vector<std::string>{"&Yes", "&No"}), r.Seen()[1].buttons);

    std::vector<std::string> out = TakeOutput();
    // Each shown report prints two strings: the box text, then a lone newline.
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(box.text, out[0]);
    EXPECT_EQ("\n", out[1]);

    // Same site: skipped without a word. A box would hang the call.
    ASSERT_TRUE(Report(expression, L"game.cpp", 42));
    EXPECT_TRUE(TakeOutput().empty());
}

// The same file and line with equal text at another address must show the box again. The
// Responder's second press proves the question came up.
TEST_F(AssertHandlerTest, SiteIdentityIsTheTextPointerNotItsContent) {
    static const wchar_t* const file = L"same.cpp";
    static const wchar_t first[] = L"a == b";
    static const wchar_t second[] = L"a == b";  // equal text, another address
    ASSERT_NE(static_cast<const void*>(first), static_cast<const void*>(second));

    Responder r;
    r.Press("Assert!", "Ignore").Press("Ignore Assert", "Yes").Start();
    ASSERT_TRUE(Report(first, file, 7));
    ASSERT_TRUE(r.Wait()) << r.Error();

    Responder again;
    again.Press("Assert!", "Ignore").Press("Ignore Assert", "No").Start();
    ASSERT_TRUE(Report(second, file, 7));
    EXPECT_TRUE(again.Wait()) << "a different expression pointer is a new site: " << again.Error();
}

TEST_F(AssertHandlerTest, IgnoreThenNoAndRetryWithoutDebuggerKeepReporting) {
    static const wchar_t* const expression = L"ok";
    // Answering No to Ignore Forever, or Retry with no debugger attached, leaves the site
    // reportable. The third report must still show the box.
    for (const char* answer : {"No", "Retry"}) {
        SCOPED_TRACE(answer);
        Responder r;
        if (std::string(answer) == "No")
            r.Press("Assert!", "Ignore").Press("Ignore Assert", "No");
        else
            r.Press("Assert!", "Retry");  // no debugger here: the program goes on
        r.Start();
        ASSERT_TRUE(Report(expression, L"x.cpp", 1));
        ASSERT_TRUE(r.Wait()) << r.Error();
    }
    Responder last;
    last.Press("Assert!", "Ignore").Press("Ignore Assert", "No").Start();
    ASSERT_TRUE(Report(expression, L"x.cpp", 1));
    EXPECT_TRUE(last.Wait()) << "the site is still reported: " << last.Error();
}

TEST_F(AssertHandlerTest, AutoIgnoreReportsEachSiteOnceWithoutTheQuestion) {
    AssertAutoIgnore = 1;
    static const wchar_t* const expression = L"auto";
    Responder r;
    r.Press("Assert!", "Ignore").Start();
    ASSERT_TRUE(Report(expression, L"x.cpp", 5));
    ASSERT_TRUE(r.Wait()) << r.Error();
    // No question window within 300 ms: auto-ignore marks the site without asking.
    EXPECT_EQ(nullptr, WaitForWindow(GetCurrentProcessId(), "Ignore Assert", 300));
    EXPECT_EQ(2u, TakeOutput().size());

    ASSERT_TRUE(Report(expression, L"x.cpp", 5));
    EXPECT_TRUE(TakeOutput().empty());
}

TEST_F(AssertHandlerTest, NoDialogsReportsEveryTimeAndGoesOn) {
    AssertNoDialogs = 1;
    std::string dir = MakeTempDir("asserts");
    std::string log = dir + "assert.log";
    AssertLogFilename = log.c_str();
    static const wchar_t* const expression = L"x > 0";
    // With NoDialogs, three reports give six strings and three log lines. Each line is an
    // eight-digit date, three two-digit fields, then " - expr, File: f, Line: n".
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Report(expression, L"y.cpp", 9));
    EXPECT_EQ(6u, TakeOutput().size());
    // The handler opened AssertLogFile from AssertLogFilename and keeps it open. The test closes
    // it before reading.
    ASSERT_NE(nullptr, AssertLogFile);
    fclose(AssertLogFile);
    AssertLogFile = NULL;
    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    std::regex line("\\d{8}-\\d{2}-\\d{2}-\\d{2} - x > 0, File: y\\.cpp, Line: 9\r?\n");
    std::string all = text;
    int count = 0;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) ++count;
    EXPECT_EQ(3, count) << text;
}

TEST_F(AssertHandlerTest, LogFileLinesOfBothFormsCarryATimeStamp) {
    AssertNoDialogs = 1;
    std::string dir = MakeTempDir("asserts");
    std::string log = dir + "assert.log";
    // The earlier line must survive, so the log is appended to, not replaced. The message form
    // adds the formatted message in quotes.
    ASSERT_TRUE(WriteFileBytes(log, "earlier line\n"));
    AssertLogFilename = log.c_str();
    ReportAssert(L"wide(expr)", L"w.cpp", 11);
    AssertSite site("narrow(expr)", "n.cpp", "Caller", 12);
    ReportAssertMessage(&site, "moving %s failed: %d", "a.txt", 5);
    ASSERT_NE(nullptr, AssertLogFile);
    fclose(AssertLogFile);
    AssertLogFile = NULL;

    std::string text;
    ASSERT_TRUE(ReadFileBytes(log, &text));
    std::regex want(
        "earlier line\r?\n"
        "\\d{8}-\\d{2}-\\d{2}-\\d{2} - wide\\(expr\\), File: w\\.cpp, Line: 11\r?\n"
        "\\d{8}-\\d{2}-\\d{2}-\\d{2} - narrow\\(expr\\), \"moving a\\.txt failed: 5\", File: n\\.cpp, Line: 12\r?\n");
    EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// A callback with no filename opens no file. The wide form passes "%ls" arguments and the narrow
// form passes "%s" with its message.
TEST_F(AssertHandlerTest, CallbackAloneGetsTheFormatAndArgumentsOfItsForm) {
    AssertNoDialogs = 1;
    AssertLogCallback = RecordCallback;
    ReportAssert(L"cb()", L"c.cpp", 3);
    AssertSite site("0", "m.cpp", "Fn", 4);
    ReportAssertMessage(&site, "value %d", 17);
    EXPECT_EQ(nullptr, AssertLogFile) << "no file is opened for the callback alone";
    ASSERT_EQ(2u, CallbackLines.size());
    EXPECT_STREQ("assert %ls, File: %ls, Line: %d\n", CallbackFormats[0]);
    EXPECT_EQ("assert cb(), File: c.cpp, Line: 3\n", CallbackLines[0]);
    EXPECT_STREQ("assert %s, \"%s\", File: %s, Line: %d\n", CallbackFormats[1]);
    EXPECT_EQ("assert 0, \"value 17\", File: m.cpp, Line: 4\n", CallbackLines[1]);
}

TEST_F(AssertHandlerTest, MessageFormShowsTheMessageInTheBox) {
    AssertSite site("MoveFileEx(a, b, 0)", "update.cpp", "WinMain", 77);
    Responder r;
    r.Press("Assert!", "Ignore").Press("Ignore Assert", "No").Start();
    ASSERT_TRUE(RunOnThread([&] { ReportAssertMessage(&site, "Can't move %s", "x.pak"); }));
    ASSERT_TRUE(r.Wait()) << r.Error();
    EXPECT_EQ("update.cpp(77) : Assert!\nMoveFileEx(a, b, 0)\nMessage: \"Can't move x.pak\"\n" + std::string(kTail),
              r.Seen()[0].text);
}

// With AssertsEnabled 0, neither report form prints or calls back. verify still evaluates its
// expression exactly once, though the expression is false.
TEST_F(AssertHandlerTest, DisabledReportsDoNothingButVerifyStillEvaluates) {
    AssertsEnabled = 0;
    AssertLogCallback = RecordCallback;
    int evaluated = 0;
    verify(++evaluated == 100);
    AssertSite site("0", "f.cpp", "F", 1);
    ReportAssertMessage(&site, "nothing");
    ReportAssert(L"nothing", L"f.cpp", 2);
    EXPECT_EQ(1, evaluated);
    EXPECT_TRUE(TakeOutput().empty());
    EXPECT_TRUE(CallbackLines.empty());
}

TEST_F(AssertHandlerTest, VerifyWrapsTheExpressionText) {
    AssertNoDialogs = 1;
    AssertLogCallback = RecordCallback;
    int calls = 0;
    verify(++calls == 0);
    EXPECT_EQ(1, calls);
    ASSERT_EQ(1u, CallbackLines.size());
    // The text reaching the callback is " verify( ++calls == 0 )", giving a double space after
    // "assert" and spaces inside the parentheses.
    EXPECT_EQ(0u, CallbackLines[0].find("assert  verify( ++calls == 0 ), File: ")) << CallbackLines[0];
}

TEST_F(AssertHandlerTest, OverlongTextsAreCutToTheirBuffers) {
    AssertNoDialogs = 1;
    std::wstring longExpression(3000, L'e');
    std::string longMessage(3000, 'm');
    ReportAssert(longExpression.c_str(), L"long.cpp", 1);
    AssertSite site("cut", "long.cpp", "F", 2);
    ReportAssertMessage(&site, "%s", longMessage.c_str());
    std::string longFile(1200, 'f');
    AssertSite longSite("cut", longFile.c_str(), "F", 3);
    ReportAssertMessage(&longSite, "short");
    std::vector<std::string> out = TakeOutput();
    // out[0], out[2] and out[4] are the three box texts, and the odd entries are their newlines.
    ASSERT_EQ(6u, out.size());
    EXPECT_EQ(507u, out[0].size());
    EXPECT_EQ(0u, out[0].find("long.cpp(1) : Assert!\neee"));
    EXPECT_NE(std::string::npos, out[2].find("Message: \"" + std::string(503, 'm') + "\"\n")) << "message cut to 503 bytes";
    EXPECT_EQ(999u, out[4].size());
}

// An ignored site is skipped on two threads, then a new site is reported on a third. The third
// report would block if the skip path kept the handler's lock, and its two strings show it ran.
TEST_F(AssertHandlerTest, SkippedReportLeavesTheLockFreeForOtherThreads) {
    AssertNoDialogs = 1;
    AssertAutoIgnore = 1;
    static const wchar_t* const expression = L"skip me";
    ReportAssert(expression, L"s.cpp", 1);  // now ignored
    ASSERT_TRUE(RunOnThread([] { ReportAssert(expression, L"s.cpp", 1); }, 5000));
    TakeOutput();
    ASSERT_TRUE(RunOnThread([] { ReportAssert(L"other site", L"s.cpp", 2); }, 5000))
        << "a report from another thread must not wait on a lock left taken";
    EXPECT_EQ(2u, TakeOutput().size());
}

// Counts callback calls. Only the first one reports again, so the recursion stops after one level.
int ReentryDepth = 0;
void __cdecl ReportAgain(const char*, ...) {
    if (ReentryDepth++ == 0) ReportAssert(L"inner", L"r.cpp", 2);
}

// The outer report's callback makes an inner report, which calls the callback once more, so depth
// ends at 2 and four strings print. The thread's timeout turns a deadlock into a failure.
TEST_F(AssertHandlerTest, ReportFromTheCallbackRunsInsideTheOuterReport) {
    AssertNoDialogs = 1;
    int& depth = ReentryDepth;
    AssertLogCallback = ReportAgain;
    ASSERT_TRUE(RunOnThread([] { ReportAssert(L"outer", L"r.cpp", 1); }, 5000));
    EXPECT_EQ(2, depth);
    EXPECT_EQ(4u, TakeOutput().size());
}

// What an armed abort hook was called with, and on which thread.
struct AbortCalls {
    std::vector<DWORD> threads;
};

// Records the calling thread so the test can check the hook ran on the reporting thread.
void __cdecl NoteAbort(void* context) { static_cast<AbortCalls*>(context)->threads.push_back(GetCurrentThreadId()); }

// While a hook is armed, Abort in either form calls it on the reporting thread
// and the report returns instead of ending the process; the site is reported
// again the next time. Arming gives back the hook armed before.
TEST_F(AssertHandlerTest, AbortCallsAnArmedHookAndTheReportReturns) {
    static const wchar_t* const expression = L"step == 2";
    AbortCalls calls;
    const AssertAbortHook none = SetAssertAbortHook({NoteAbort, &calls});
    EXPECT_EQ(nullptr, none.run);
    AssertSite site("written == size", "write.cpp", "Save", 9);
    std::vector<DWORD> reporters;

    Responder r;
    // The Responder answers Abort to the wide report, Abort to the message report, then Ignore and
    // No to the repeated wide report. The hook should run twice, and the third box should match
    // the first.
    r.Press("Assert!", "Abort").Press("Assert!", "Abort").Press("Assert!", "Ignore").Press("Ignore Assert", "No");
    r.Start();
    const bool returned = RunOnThread(
        [&] {
            reporters.push_back(GetCurrentThreadId());
            ReportAssert(expression, L"step.cpp", 5);
            ReportAssertMessage(&site, "wrote %d", 3);
            ReportAssert(expression, L"step.cpp", 5);
        },
        15000);
    const bool answered = r.Wait();
    const AssertAbortHook armed = SetAssertAbortHook(none);

    ASSERT_TRUE(returned) << "a report did not return after Abort";
    ASSERT_TRUE(answered) << r.Error();
    EXPECT_EQ(std::vector<DWORD>(2, reporters[0]), calls.threads);
    EXPECT_EQ("step.cpp(5) : Assert!\nstep == 2\n" + std::string(kTail), r.Seen()[0].text);
    EXPECT_EQ(r.Seen()[0].text, r.Seen()[2].text) << "the site is not ignored after Abort";
    EXPECT_EQ(NoteAbort, armed.run);
    EXPECT_EQ(&calls, armed.context);
}

// A child with no hook presses Abort and must exit with code 0. The marker file is taken as proof
// that the child's atexit handlers ran.
TEST(AssertAbort, AbortEndsTheProcessWithCodeZeroThroughExitProcessing) {
    std::string dir = MakeTempDir("abort");
    std::string marker = dir + "marker.txt";
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartProcess("\"" + ExeDir() + "assertchild.exe\" \"" + marker + "\"", &pi));
    Responder r(pi.dwProcessId);
    r.Press("Assert!", "Abort").Start();
    bool answered = r.Wait();
    DWORD code = WaitExitCode(pi.hProcess, 15000);
    // 0xFFFFFFFF means the wait timed out. The child is killed so it does not linger, and the code
    // check below then fails.
    if (code == 0xFFFFFFFFu) TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_TRUE(answered) << r.Error();
    EXPECT_EQ("assertchild.cpp(7) : Assert!\nchild == alive\n" + std::string(kTail), r.Seen()[0].text);
    EXPECT_EQ(0u, code);
    std::string text;
    EXPECT_TRUE(ReadFileBytes(marker, &text)) << "atexit handlers ran";
}

}  // namespace
