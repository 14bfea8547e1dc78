// The crash report's boxes, its description file and its answers to uploads
// that do not succeed, with real boxes, real WinINet and the local receiver.
#include <windows.h>

#include <string>
#include <vector>

#include "archivetest.h"
#include "crashreport.h"
#include "gtest/gtest.h"
#include "reportrun.h"
#include "responder.h"

using namespace crashreporttest;
using namespace testsupport;

namespace {

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A logs directory of the test's own with a dump-like file in it.
struct DumpFixture {
    std::string dir;
    std::string dump;  // full path

    explicit DumpFixture(const char* prefix, unsigned seed = 1) {
        dir = MakeTempDir(prefix);
        dump = dir + DumpName(seed);
        EXPECT_TRUE(WriteFileBytes(dump, "MDMP" + archivetest::SampleBytes(40000, seed)));
    }
};

// What is kept of the receiver's endless answer: its first megabyte.
std::string EndlessBodyKept() {
    std::string body = "upload refused with status 500\n";
    while (body.size() < (1u << 20)) body += "and more\n";
    return body.substr(0, 1u << 20);
}

void ExpectSystemModalWithoutOwner(const SeenBox& box) {
    EXPECT_TRUE(box.topmost) << box.window.caption << ": not system-modal";
    EXPECT_EQ(NULL, box.owner) << box.window.caption;
}

TEST_F(CrashReportTest, WithoutUrlTheDescriptionIsKeptAndTheMessageNamesTheFullPath) {
    // The logs directory as the crash-server mode finds it: "logs" under the
    // current directory, so the dump's path is relative.
    const std::string root = MakeTempDir("report-nourl");
    ASSERT_TRUE(CreateDirectoryA((root + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(root.c_str()));
    const std::string dump = DumpName(7);
    ASSERT_TRUE(WriteFileBytes(root + "logs\\" + dump, "MDMP dump"));
    Crash(Wide("logs\\" + dump), "", "");

    Boxes boxes;
    boxes.Apology().Describe("I was in the lobby\nchoosing a level").WhereTheDumpLies();
    RunReport(boxes);

    const std::vector<SeenBox>& seen = boxes.Seen();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(kApology, seen[0].window.text);
    EXPECT_EQ(std::vector<std::string>{"OK"}, seen[0].window.buttons);
    ExpectSystemModalWithoutOwner(seen[0]);

    EXPECT_EQ(ShownTemplate(), seen[1].shown);
    const RECT& r = seen[1].window.rect;
    EXPECT_EQ(500, r.right - r.left);
    EXPECT_EQ(400, r.bottom - r.top);
    RECT work;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    // Dialog units are a few pixels coarse.
    EXPECT_NEAR((work.right - work.left - 500) / 2, seen[1].clientOrigin.x, 4);
    EXPECT_NEAR((work.bottom - work.top - 400) / 2, seen[1].clientOrigin.y, 4);

    EXPECT_EQ(kHelperCaption, seen[2].window.caption);
    EXPECT_EQ(NotUploadedMessage(root + "logs\\" + dump), seen[2].window.text);
    EXPECT_EQ(std::vector<std::string>{"OK"}, seen[2].window.buttons);
    ExpectSystemModalWithoutOwner(seen[2]);

    std::string description;
    ASSERT_TRUE(ReadFileBytes(root + "logs\\" + dump + ".txt", &description));
    EXPECT_EQ("I was in the lobby\nchoosing a level", description);
    EXPECT_FALSE(Exists(root + "logs\\" + dump + ".response"));
}

TEST_F(CrashReportTest, PathsOutsideAsciiAreWrittenToAndShownAsTheyAre) {
    const wchar_t* const directories[] = {
        L"journ\x00e9" L"es",                           // in the ANSI code page
        L"\x0436\x0443\x0440\x043d\x0430\x043b",  // not in it
    };
    for (const wchar_t* directory : directories) {
        SCOPED_TRACE(archivetest::Utf8(directory));
        const std::wstring logs = archivetest::Decode(MakeTempDir("report-names"), CP_ACP) + directory + L"\\";
        ASSERT_TRUE(CreateDirectoryW(logs.c_str(), NULL));
        const std::wstring dump = logs + Wide(DumpName(5));
        Crash(dump, "", "");

        Boxes boxes;
        boxes.Apology().Describe("it crashed").WhereTheDumpLies();
        RunReport(boxes);

        ASSERT_EQ(3u, boxes.Seen().size());
        std::wstring expected = archivetest::Decode(NotUploadedMessage("|"), CP_ACP);
        expected.replace(expected.find(L'|'), 1, dump);
        EXPECT_EQ(expected, boxes.Seen()[2].wideText);
        HANDLE description = CreateFileW((dump + L".txt").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        EXPECT_NE(INVALID_HANDLE_VALUE, description) << "no description beside the dump";
        if (description != INVALID_HANDLE_VALUE) CloseHandle(description);
    }
}

TEST_F(CrashReportTest, NoDescriptionAsksAgainFromTheTemplateUntilCancelled) {
    struct Case {
        const char* name;
        const char* typed;  // "" leaves the text as it is
        const char* button;
    };
    const Case cases[] = {
        {"template left unchanged", "", "Ok"},
        {"text emptied", "\b", "Ok"},
        {"box cancelled", "", "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpFixture f("report-question");
        Crash(Wide(f.dump), "", "");

        Boxes boxes;
        boxes.Apology()
            .Describe(c.typed, c.button)
            .Question("Retry")
            .Describe("", "Cancel")
            .Question("Cancel")
            .WhereTheDumpLies();
        RunReport(boxes);

        const std::vector<SeenBox>& seen = boxes.Seen();
        ASSERT_EQ(6u, seen.size());
        EXPECT_EQ(ShownTemplate(), seen[1].shown);
        for (int question : {2, 4}) {
            EXPECT_EQ(kNoDescription, seen[question].window.text);
            EXPECT_EQ((std::vector<std::string>{"&Retry", "Cancel"}), seen[question].window.buttons);
            ExpectSystemModalWithoutOwner(seen[question]);
        }
        // Retry starts again from the template, not from what was given.
        EXPECT_EQ(ShownTemplate(), seen[3].shown);
        EXPECT_EQ(NotUploadedMessage(f.dump), seen[5].window.text);

        std::string description;
        ASSERT_TRUE(ReadFileBytes(f.dump + ".txt", &description));
        EXPECT_EQ("edit box cancelled", description);
    }
}

TEST_F(CrashReportTest, UploadNotTakenShowsWhereTheDumpLiesAndKeepsTheAnswer) {
    const char* const kRawHeadersReport =
        " verify( HttpQueryInfo(hRequest,HTTP_QUERY_RAW_HEADERS_CRLF, status_buf,&buf_len,0) )";
    struct Case {
        const char* answer;      // the receiver's segments
        const char* statusLine;  // how the kept header block starts; "" when none is kept
        std::string body;        // what the kept answer ends with
        std::vector<const char*> reports;
    };
    const Case cases[] = {
        {"status-500", "HTTP/1.1 500 ", "upload refused with status 500\n", {}},
        {"status-404", "HTTP/1.1 404 ", "upload refused with status 404\n", {}},
        // Only a success stores the upload: the statuses beside 2xx are not.
        {"status-199", "HTTP/1.1 199 ", "upload refused with status 199\n", {}},
        {"status-300", "HTTP/1.1 300 ", "upload refused with status 300\n", {}},
        // A header block longer than its buffer is not kept, the body is.
        {"status-500/bigheaders", "", "upload refused with status 500\n", {kRawHeadersReport}},
        // An answer that never ends is kept up to a megabyte.
        {"status-500/endless", "HTTP/1.1 500 ", EndlessBodyKept(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        DumpFixture f("report-refused");
        const std::string log = f.dir + "game.log";
        ASSERT_TRUE(WriteFileBytes(log, "[00:01] started\n[00:09] crashed\n"));
        const std::string urlPath = OwnUrlPath(c.answer);
        Crash(Wide(f.dump), "http://127.0.0.1" + urlPath, log);

        Boxes boxes;
        boxes.Apology().Describe("it froze").WhereTheDumpLies();
        RunReport(boxes);

        ASSERT_EQ(3u, boxes.Seen().size());
        const SeenBox& message = boxes.Seen()[2];
        EXPECT_EQ(NotUploadedWhileConnectedMessage(f.dump), message.window.text);
        ExpectSystemModalWithoutOwner(message);
        EXPECT_EQ(1u, StoredBodies(urlPath).size()) << "the archive went out once";

        std::string response;
        ASSERT_TRUE(ReadFileBytes(f.dump + ".response", &response));
        if (*c.statusLine) {
            // The raw header block, a line feed, the body.
            EXPECT_EQ(0u, response.find(c.statusLine)) << response;
            const size_t blockEnd = response.find("\r\n\r\n");
            ASSERT_NE(std::string::npos, blockEnd) << response;
            EXPECT_EQ("\n" + c.body, response.substr(blockEnd + 4)) << response;
        } else {
            EXPECT_EQ("\n" + c.body, response);
        }

        const std::vector<std::string> reports = TakeReports();
        EXPECT_EQ(c.reports.size(), reports.size()) << ::testing::PrintToString(reports);
        for (const char* expected : c.reports) EXPECT_TRUE(Mentions(reports, expected)) << expected;
    }
}

TEST_F(CrashReportTest, ServerThatClosesWithoutAnAnswerIsAFailedUpload) {
    DumpFixture f("report-closed");
    const std::string urlPath = OwnUrlPath("close");
    Crash(Wide(f.dump), "http://127.0.0.1" + urlPath, "");

    Boxes boxes;
    boxes.Apology().Describe("it froze").WhereTheDumpLies();
    RunReport(boxes);

    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedWhileConnectedMessage(f.dump), boxes.Seen()[2].window.text);
    EXPECT_EQ(1u, StoredBodies(urlPath).size());

    // Windows fails the send, and then both queries: the reports say so and
    // nothing of an answer is kept but the line feed. Wine's WinINet takes
    // the closed connection for an empty answer: the send succeeds, the
    // status reads 0 and the header block is a bare line end.
    std::string response;
    ASSERT_TRUE(ReadFileBytes(f.dump + ".response", &response));
    const std::vector<std::string> reports = TakeReports();
    if (reports.empty()) {
        EXPECT_EQ("\r\n\n", response);
    } else {
        EXPECT_EQ("\n", response);
        EXPECT_EQ(3u, reports.size()) << ::testing::PrintToString(reports);
        EXPECT_TRUE(Mentions(reports, " verify( HttpSendRequest(hRequest,0,0,&data[0],data.size()) )"));
        EXPECT_TRUE(Mentions(reports, " verify( HttpQueryInfo(hRequest,HTTP_QUERY_STATUS_CODE | "
                                      "HTTP_QUERY_FLAG_NUMBER, &status_code,&status_len,0) )"));
        EXPECT_TRUE(Mentions(reports, " verify( HttpQueryInfo(hRequest,HTTP_QUERY_RAW_HEADERS_CRLF, "
                                      "status_buf,&buf_len,0) )"));
    }
}

TEST_F(CrashReportTest, ServerThatNeverAnswersIsGivenUpOn) {
    DumpFixture f("report-stalled");
    // Longer than the upload waits for an answer.
    const std::string urlPath = OwnUrlPath("delay-45000");
    Crash(Wide(f.dump), "http://127.0.0.1" + urlPath, "");

    Boxes boxes(50000);
    boxes.Apology().Describe("it froze").WhereTheDumpLies();
    const DWORD start = GetTickCount();
    RunReport(boxes, 80000);
    const DWORD took = GetTickCount() - start;

    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedWhileConnectedMessage(f.dump), boxes.Seen()[2].window.text);
    EXPECT_LT(took, 44000u) << "the upload waited for the answer";
    std::string response;
    ASSERT_TRUE(ReadFileBytes(f.dump + ".response", &response));
    // As for a closed connection, Wine's WinINet answers both queries as if
    // an empty answer came; Windows fails them and keeps the line feed alone.
    EXPECT_TRUE(response == "\n" || response == "\r\n\n") << ::testing::PrintToString(response);
    const std::vector<std::string> reports = TakeReports();
    EXPECT_TRUE(Mentions(reports, " verify( HttpSendRequest(hRequest,0,0,&data[0],data.size()) )"))
        << ::testing::PrintToString(reports);
}

TEST_F(CrashReportTest, ServerThatTricklesItsAnswerIsGivenUpOnWithinTheUploadBound) {
    DumpFixture f("report-trickle");
    // One byte every two seconds is never silent for long enough to stall,
    // and the whole answer would take minutes.
    const std::string urlPath = OwnUrlPath("trickle-2000");
    Crash(Wide(f.dump), "http://127.0.0.1" + urlPath, "");

    Boxes boxes(kUploadLimitMs + 30000);
    boxes.Apology().Describe("it froze").WhereTheDumpLies();
    const DWORD start = GetTickCount();
    RunReport(boxes, kUploadLimitMs + 40000);
    const DWORD took = GetTickCount() - start;

    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedWhileConnectedMessage(f.dump), boxes.Seen()[2].window.text);
    EXPECT_LT(took, kUploadLimitMs + 20000) << "the upload was not given up on in time";
    EXPECT_EQ(1u, StoredBodies(urlPath).size()) << "the archive went out once";
    // Nothing of an answer that never ended is kept.
    std::string response;
    ASSERT_TRUE(ReadFileBytes(f.dump + ".response", &response));
    EXPECT_EQ("\n", response);
}

TEST_F(CrashReportTest, UrlThatCannotBeSplitEndsTheReportSilently) {
    const std::string own = OwnUrlPath("");
    const std::string cases[] = {
        "not a url",
        "http://" + std::string(256, 'h') + "/crashreport",  // the host does not fit its 256 bytes
        "http://127.0.0.1" + own + "/" + std::string(256, 'p'),  // nor does the path
    };
    for (const std::string& url : cases) {
        SCOPED_TRACE(url.substr(0, 40));
        DumpFixture f("report-badurl");
        Crash(Wide(f.dump), url, "");

        Boxes boxes;
        boxes.Apology().Describe("it crashed");
        RunReport(boxes);  // fails on any box after the description

        EXPECT_EQ(2u, boxes.Seen().size());
        std::string description;
        EXPECT_TRUE(ReadFileBytes(f.dump + ".txt", &description));
        EXPECT_EQ("it crashed", description);
        EXPECT_FALSE(Exists(f.dump + ".response"));
    }
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((StoreDir(own) + "*").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, find) << "something was uploaded: " << found.cFileName;
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST_F(CrashReportTest, NothingToPackIsNotSentAndTheMessageSaysWhereTheDumpLies) {
    // The dump's directory is gone: no description can be written beside it
    // and no file is found to pack.
    const std::string dump = MakeTempDir("report-gone") + "removed\\" + DumpName(3);
    const std::string urlPath = OwnUrlPath("");
    Crash(Wide(dump), "http://127.0.0.1" + urlPath, "");

    Boxes boxes;
    boxes.Apology().Describe("it crashed").WhereTheDumpLies();
    RunReport(boxes);

    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedMessage(dump), boxes.Seen()[2].window.text);
    EXPECT_TRUE(StoredBodies(urlPath).empty());
    const std::vector<std::string> reports = TakeReports();
    EXPECT_EQ(1u, reports.size()) << ::testing::PrintToString(reports);
    // The check names its source file relative to the project, whatever
    // directory the helper was built in.
    EXPECT_TRUE(Mentions(reports, " verify( CompressArchive(data,Filenames,DumpLogPath.empty()?2:3) ), "
                                  "File: project/morvatil/crashreport.cpp, Line: "))
        << ::testing::PrintToString(reports);
}

TEST_F(CrashReportTest, FullPathLongerThanMaxPathIsShownWhole) {
    const std::string root = MakeTempDir("report-long");
    ASSERT_TRUE(SetCurrentDirectoryA(root.c_str()));
    std::string relative;
    while (relative.size() < 300) relative += "a-deeply-nested-logs-directory\\";
    relative += DumpName(4);
    Crash(Wide(relative), "", "");

    Boxes boxes;
    boxes.Apology().Describe("it crashed").WhereTheDumpLies();
    RunReport(boxes);

    ASSERT_EQ(3u, boxes.Seen().size());
    EXPECT_EQ(NotUploadedMessage(root + relative), boxes.Seen()[2].window.text);
}

}  // namespace
