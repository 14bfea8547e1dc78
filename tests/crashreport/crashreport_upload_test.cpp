// Uploads that the receiver takes (a success status). Each case keeps what the
// receiver got in build/crashreport-samples/, with the list of what it must
// hold, where Debian's 7z tests and lists it once every case has run
// (tests/archive/check_samples.py): the dump, the description and the log
// under their bare names, with their contents.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "archivetest.h"
#include "crashreport.h"
#include "gtest/gtest.h"
#include "importpatch.h"
#include "reportrun.h"
#include "responder.h"

using namespace crashreporttest;
using namespace testsupport;

namespace {

const char kSignature[] = "7z\xBC\xAF\x27\x1C";

std::string Ansi(const std::wstring& wide) {
    std::string out(wide.size() * 2 + 1, '\0');
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &out[0], (int)out.size(), NULL, NULL);
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

std::string ReadWide(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    std::string out(GetFileSize(file, NULL), '\0');
    DWORD read = 0;
    if (!out.empty()) ReadFile(file, &out[0], (DWORD)out.size(), &read, NULL);
    CloseHandle(file);
    out.resize(read);
    return out;
}

bool WriteWide(const std::wstring& path, const std::string& data) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, data.data(), (DWORD)data.size(), &written, NULL) && written == data.size();
    CloseHandle(file);
    return ok;
}

// The one body the receiver got for `urlPath`, checked against its headers.
std::string TheUpload(const std::string& urlPath) {
    const std::vector<std::string> bodies = StoredBodies(urlPath);
    EXPECT_EQ(1u, bodies.size()) << "uploads received at " << urlPath;
    if (bodies.empty()) return std::string();
    std::string body, headers;
    EXPECT_TRUE(ReadFileBytes(bodies[0], &body));
    const std::string headersFile = bodies[0].substr(0, bodies[0].size() - 5) + ".headers";
    EXPECT_TRUE(ReadFileBytes(headersFile, &headers));
    EXPECT_EQ(0u, headers.find("PUT " + urlPath.substr(0, urlPath.find('?')))) << headers;
    EXPECT_NE(std::string::npos, headers.find("\nContent-Type: binary/octet-stream\n")) << headers;
    EXPECT_NE(std::string::npos, headers.find("\nContent-Length: " + std::to_string(body.size()) + "\n")) << headers;
    EXPECT_EQ(std::string(kSignature, 6), body.substr(0, 6));
    return body;
}

// A report that the receiver takes: no box after the description, nothing
// kept of the answer. A box that nobody answers fails the case within the
// bound, which leaves the other cases of a table time to run.
void ReportSilently(const std::string& typed) {
    Boxes boxes;
    boxes.Apology().Describe(typed);
    RunReport(boxes, 30000);
    EXPECT_EQ(2u, boxes.Seen().size());
}

class UploadTest : public CrashReportTest {};

TEST_F(UploadTest, Status200TakesDumpDescriptionAndLogSilently) {
    struct Case {
        const char* name;
        bool withLog;
    };
    for (const Case& c : {Case{"dump_description_log", true}, Case{"dump_description", false}}) {
        SCOPED_TRACE(c.name);
        UploadSample sample("crashreport-samples", c.name);
        const std::string dump = DumpName(11);
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + dump, "MDMP" + archivetest::SampleBytes(120000, 11)));
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + "Morvatil.log", "[00:00] start\n[00:42] crash\n"));
        const std::string urlPath = OwnUrlPath(c.name);
        Crash(archivetest::Decode(sample.Dir() + dump, CP_ACP), "http://127.0.0.1" + urlPath,
              c.withLog ? sample.Dir() + "Morvatil.log" : "");

        ReportSilently("Playing level two\nthen it froze");

        std::string description;
        ASSERT_TRUE(ReadFileBytes(sample.Dir() + dump + ".txt", &description));
        EXPECT_EQ("Playing level two\nthen it froze", description);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((sample.Dir() + dump + ".response").c_str()));

        sample.Expect(archivetest::Decode(dump, CP_ACP));
        sample.Expect(archivetest::Decode(dump + ".txt", CP_ACP));
        if (c.withLog) sample.Expect(L"Morvatil.log");
        sample.Keep(TheUpload(urlPath));
    }
}

// A game's log of `size` bytes: numbered lines of varied lengths.
std::string GameLog(size_t size) {
    std::string log;
    log.reserve(size);
    for (unsigned n = 0; log.size() < size; ++n) {
        char line[160];
        snprintf(line, sizeof line, "[%06u] frame %u: %.*s\r\n", n, n * 7, (int)(n * 37 % 90),
                 "entity update, sound queue, network packet, texture stream, chat, score, team, lobby and level");
        log += line;
    }
    log.resize(size);
    return log;
}

// A log of `size` bytes of euro signs, three bytes each in UTF-8, and no line end.
std::string EuroLog(size_t size) {
    std::string log;
    log.reserve(size);
    while (log.size() < size) log += "\xE2\x82\xAC";
    log.resize(size);
    return log;
}

bool IsUtf8(const std::string& text) {
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), NULL, 0) > 0;
}

TEST_F(UploadTest, ALogOverItsBoundGoesAsItsTailBesideTheWholeDumpAndDescription) {
    const std::string gameLog = GameLog(kUploadedLogBound + (1 << 20) + 37);
    const std::string euroLog = EuroLog(3 * 1500000);
    // The bound falls on the last byte of a euro sign.
    ASSERT_EQ(2u, (euroLog.size() - kUploadedLogBound) % 3);
    struct Case {
        const char* name;
        const std::string& log;
        size_t keptFrom;  // where its tail starts
    };
    const Case cases[] = {
        // The tail starts with the first line that starts in its last bytes.
        {"log_tail", gameLog, gameLog.find('\n', gameLog.size() - kUploadedLogBound - 1) + 1},
        // With no line at all, it starts with the first whole character: it
        // holds as many whole euro signs as the bound has room for.
        {"log_tail_utf8", euroLog, euroLog.size() - (size_t)(kUploadedLogBound / 3 * 3)},
    };
    unsigned seed = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.log.size() - kUploadedLogBound, c.keptFrom);
        UploadSample sample("crashreport-samples", c.name);
        const std::string dump = DumpName(seed);
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + dump, "MDMP" + archivetest::SampleBytes(200000, seed++)));
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + "Morvatil.log", c.log));
        const std::string urlPath = OwnUrlPath(c.name);
        Crash(archivetest::Decode(sample.Dir() + dump, CP_ACP), "http://127.0.0.1" + urlPath,
              sample.Dir() + "Morvatil.log");

        ReportSilently("crashed after a long session");

        // Under a line that says what was left out.
        const std::string kept = c.log.substr(c.keptFrom);
        EXPECT_TRUE(IsUtf8(kept));
        const std::string tail = "[MorvatilHelper: the first " + std::to_string(c.keptFrom) +
                                 " bytes of this file were left out; its last " + std::to_string(kept.size()) +
                                 " bytes follow]\r\n" + kept;
        ASSERT_TRUE(CreateDirectoryA((sample.Dir() + "packed").c_str(), NULL));
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + "packed\\Morvatil.log", tail));
        sample.Expect(archivetest::Decode(dump, CP_ACP));
        sample.Expect(archivetest::Decode(dump + ".txt", CP_ACP));
        sample.Expect(L"packed\\Morvatil.log");
        sample.Keep(TheUpload(urlPath));
    }
}

// The file whose reads fail, as a failing disk would fail them: by its
// volume and file index, whichever handle reads it.
BY_HANDLE_FILE_INFORMATION UnreadableFile;
ImportPatch* ReadPatch = NULL;

BOOL WINAPI FailingRead(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) && info.dwVolumeSerialNumber == UnreadableFile.dwVolumeSerialNumber &&
        info.nFileIndexHigh == UnreadableFile.nFileIndexHigh && info.nFileIndexLow == UnreadableFile.nFileIndexLow) {
        if (read) *read = 0;
        SetLastError(ERROR_CRC);
        return FALSE;
    }
    return reinterpret_cast<decltype(&ReadFile)>(ReadPatch->Original())(file, buffer, size, read, overlapped);
}

TEST_F(UploadTest, ALogThatCannotBeReadLeavesTheDumpAndDescriptionToGo) {
    UploadSample sample("crashreport-samples", "log_unreadable");
    const std::string dump = DumpName(16);
    ASSERT_TRUE(WriteFileBytes(sample.Dir() + dump, "MDMP" + archivetest::SampleBytes(30000, 16)));
    const std::string log = sample.Dir() + "Morvatil.log";
    ASSERT_TRUE(WriteFileBytes(log, GameLog(100000)));
    HANDLE file = CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    ASSERT_TRUE(GetFileInformationByHandle(file, &UnreadableFile));
    CloseHandle(file);
    const std::string urlPath = OwnUrlPath("log_unreadable");
    Crash(archivetest::Decode(sample.Dir() + dump, CP_ACP), "http://127.0.0.1" + urlPath, log);

    {
        ImportPatch patch("kernel32.dll", "ReadFile", reinterpret_cast<void*>(FailingRead));
        ASSERT_TRUE(patch.Applied());
        ReadPatch = &patch;
        ReportSilently("crashed with the log on a failing disk");
        ReadPatch = NULL;
    }

    sample.Expect(archivetest::Decode(dump, CP_ACP));
    sample.Expect(archivetest::Decode(dump + ".txt", CP_ACP));
    sample.Keep(TheUpload(urlPath));
}

TEST_F(UploadTest, EverySuccessStatusSchemePortAndSlowAnswerMakesASilentUpload) {
    struct Case {
        const char* name;
        const char* origin;  // scheme, host and port of the URL
        const char* answer;  // the receiver's segments
        const char* query;
    };
    const Case cases[] = {
        // Still plain HTTP to port 80: the receiver listens nowhere else.
        {"https_url", "https://127.0.0.1:8443", "", "?build=7"},
        {"slow_answer", "http://127.0.0.1", "delay-3000", ""},
        // A stock web server's PUT handler: 201 Created with a body, 204 No
        // Content with none. Both stored the upload.
        {"status_201", "http://127.0.0.1", "status-201", ""},
        {"status_204", "http://127.0.0.1", "status-204", ""},
    };
    unsigned seed = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadSample sample("crashreport-samples", c.name);
        const std::string dump = DumpName(seed);
        ASSERT_TRUE(WriteFileBytes(sample.Dir() + dump, "MDMP" + archivetest::SampleBytes(30000, seed++)));
        const std::string urlPath = OwnUrlPath(c.answer);
        Crash(archivetest::Decode(sample.Dir() + dump, CP_ACP), c.origin + urlPath + c.query, "");

        ReportSilently("crashed at the menu");
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((sample.Dir() + dump + ".response").c_str()));

        sample.Expect(archivetest::Decode(dump, CP_ACP));
        sample.Expect(archivetest::Decode(dump + ".txt", CP_ACP));
        sample.Keep(TheUpload(urlPath));
    }
}

TEST_F(UploadTest, DumpDirectoriesOutsideAsciiAreFoundAndPacked) {
    struct Case {
        const char* name;
        const wchar_t* directory;
    };
    const Case cases[] = {
        {"ansi_directory", L"journ\x00e9""es"},          // in the ANSI code page
        {"unicode_directory", L"\x0436\x0443\x0440\x043d\x0430\x043b"},  // not in it
    };
    ASSERT_EQ(1252u, GetACP()) << "the cases assume Western European ANSI text";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadSample sample("crashreport-samples", c.name);
        const std::wstring logs = sample.WideDir() + c.directory + L"\\";
        ASSERT_TRUE(CreateDirectoryW(logs.c_str(), NULL));
        const std::wstring dump = archivetest::Decode(DumpName(14), CP_ACP);
        ASSERT_TRUE(WriteWide(logs + dump, "MDMP" + archivetest::SampleBytes(30000, 14)));
        // The game names its log in the ANSI code page.
        std::string log;
        if (Ansi(logs).find('?') == std::string::npos) {
            log = Ansi(logs) + "game.log";
            ASSERT_TRUE(WriteFileBytes(log, "[00:00] start\n"));
        }
        const std::string urlPath = OwnUrlPath(c.name);
        Crash(logs + dump, "http://127.0.0.1" + urlPath, log);

        ReportSilently("non-ASCII logs directory");

        EXPECT_EQ("non-ASCII logs directory", ReadWide(logs + dump + L".txt"));
        const std::wstring relative = std::wstring(c.directory) + L"\\";
        sample.Expect(relative + dump);
        sample.Expect(relative + dump + L".txt");
        if (!log.empty()) sample.Expect(relative + L"game.log");
        sample.Keep(TheUpload(urlPath));
    }
}

}  // namespace
