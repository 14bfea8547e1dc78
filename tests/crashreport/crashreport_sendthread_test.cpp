// An upload whose sending thread cannot start: the report must not send it
// unbounded on its own thread, and must free the upload's record (the packed
// archive with it). The program's CreateThread import is substituted for the
// report's thread, and this unit replaces the program's operator new and
// delete to see the record, which the failing CreateThread is handed, freed.
#include <windows.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "archivetest.h"
#include "crashreport.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "reportrun.h"
#include "responder.h"

namespace {

void* volatile Watched = NULL;  // the allocation whose freeing is awaited
HANDLE WatchedFreed = NULL;     // set when it is freed

}  // namespace

// The replacements below pair operator new with malloc and operator delete
// with free; GCC cannot see that pairing through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    void* p = malloc(size ? size : 1);
    if (p == NULL) throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept {
    if (p != NULL && p == Watched) {
        Watched = NULL;
        SetEvent(WatchedFreed);
    }
    free(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace crashreporttest;
using namespace testsupport;

DWORD TestThread = 0;         // its calls go through: it starts the responder and the report
ImportPatch* ThreadPatch = NULL;
LONG Refused = 0;             // calls refused, made by the report
void* RefusedContext = NULL;  // what the last refused call was to run on

HANDLE WINAPI RefusingCreateThread(SECURITY_ATTRIBUTES* security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                                   void* context, DWORD flags, DWORD* id) {
    if (GetCurrentThreadId() == TestThread)
        return reinterpret_cast<decltype(&CreateThread)>(ThreadPatch->Original())(security, stack, start, context,
                                                                                   flags, id);
    RefusedContext = context;
    Watched = context;
    InterlockedIncrement(&Refused);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

TEST_F(CrashReportTest, UploadWhoseThreadCannotStartIsGivenUpOnAtOnceAndFreed) {
    const std::string dir = MakeTempDir("report-nothread");
    const std::string dump = dir + DumpName(5);
    ASSERT_TRUE(WriteFileBytes(dump, "MDMP" + archivetest::SampleBytes(40000, 5)));
    // A server whose answer would take minutes: a send on the report's own
    // thread would hold it far past the upload's bound.
    const std::string urlPath = OwnUrlPath("trickle-2000");
    Crash(std::wstring(dump.begin(), dump.end()), "http://127.0.0.1" + urlPath, "");

    WatchedFreed = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_TRUE(WatchedFreed != NULL);
    TestThread = GetCurrentThreadId();
    Boxes boxes(kUploadLimitMs + 30000);
    boxes.Apology().Describe("it froze").WhereTheDumpLies();
    DWORD took;
    {
        ImportPatch patch("kernel32.dll", "CreateThread", reinterpret_cast<void*>(RefusingCreateThread));
        ASSERT_TRUE(patch.Applied());
        ThreadPatch = &patch;
        const DWORD start = GetTickCount();
        RunReport(boxes, kUploadLimitMs + 40000);
        took = GetTickCount() - start;
        ThreadPatch = NULL;
    }

    EXPECT_EQ(1, Refused) << "the report asked for its sending thread once";
    EXPECT_LT(took, kUploadLimitMs) << "the upload was sent without its bound";
    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedWhileConnectedMessage(dump), boxes.Seen()[2].window.text);
    EXPECT_TRUE(StoredBodies(urlPath).empty()) << "nothing was to be sent";
    std::string response;
    ASSERT_TRUE(ReadFileBytes(dump + ".response", &response));
    EXPECT_EQ("\n", response);
    // Freed on the report's thread before it ended: the wait only bounds a failure.
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(WatchedFreed, 1000))
        << "the upload's record at " << RefusedContext << " was not freed";
    Watched = NULL;
    CloseHandle(WatchedFreed);
    WatchedFreed = NULL;
}

}  // namespace
