// Runs the crash report in this process, as the crash-server mode does after
// the game has ended, while a responder answers its boxes; reads what the
// local upload receiver stored.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "responder.h"

namespace crashreporttest {

extern const char kCrashCaption[];
extern const char kHelperCaption[];
extern const char kApology[];
extern const char kDescriptionTemplate[];
extern const char kNoDescription[];

// The whole "where the dump lies" message for a dump's full path: without a
// URL (or nothing to send), or after an upload the server did not take.
std::string NotUploadedMessage(const std::string& fullPath);
std::string NotUploadedWhileConnectedMessage(const std::string& fullPath);

// The template as the edit control shows it, with CR LF line ends.
std::string ShownTemplate();

// One box of the report, as the responder met it.
struct SeenBox {
    testsupport::SeenWindow window;
    bool topmost = false;  // system-modal
    HWND owner = NULL;
    POINT clientOrigin = {0, 0};
    std::string shown;     // for the edit box: the text it held
    std::wstring wideText; // its Static texts as they are, joined with "\n"
};

// The responder's steps for the report's boxes, in the order they come.
class Boxes {
public:
    // Each box is waited for up to `stepTimeoutMs`.
    explicit Boxes(DWORD stepTimeoutMs = 20000);
    // The apology: pressed OK.
    Boxes& Apology();
    // The description box: its text replaced by `typed` (typed as a keyboard
    // would; "\b" alone empties it), then `button` pressed. With "Cancel" and
    // nothing typed the box closes at once.
    Boxes& Describe(const std::string& typed, const char* button = "Ok");
    // The question after a missing description: `button` is "Retry" or "Cancel".
    Boxes& Question(const char* button);
    // The message that says where the dump lies: pressed OK.
    Boxes& WhereTheDumpLies();

    testsupport::Responder& Responder() { return responder_; }
    DWORD StepTimeout() const { return stepTimeout_; }
    const std::vector<SeenBox>& Seen() const { return seen_; }

private:
    Boxes& Step(const char* caption, bool editBox, const std::string& typed, const char* button);

    DWORD stepTimeout_;
    testsupport::Responder responder_;
    std::vector<SeenBox> seen_;
};

// Runs ReportCrash on a thread of its own while `boxes` answers; fails the
// test when the report does not end within the bound (a box nobody answers:
// the failure says which) or when a step of the responder failed.
void RunReport(Boxes& boxes, DWORD timeoutMs = 60000);

// The receiver's store, as this program sees it (from MORVATIL_UPLOAD_STORE).
std::string UploadStore();
// An upload URL path of this test's own, "/crashreport/<test>-<pid>" and then
// `answer` (the receiver's segments, such as "status-500"; may be empty).
std::string OwnUrlPath(const std::string& answer);
// The receiver's directory for a URL path, and the bodies stored there (the
// paths of the "<n>.body" files).
std::string StoreDir(const std::string& urlPath);
std::vector<std::string> StoredBodies(const std::string& urlPath);

// The crash report's view of the world: the crash globals, the codecs, and
// assertion reports recorded instead of shown.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test on any report nobody took.
    void TearDown() override;

    // Sets the crash globals.
    void Crash(const std::wstring& dumpPath, const std::string& url, const std::string& logPath);
    // The reports since the last call, one line each.
    std::vector<std::string> TakeReports();
};

// One upload kept for the Linux-side check by Debian's 7z
// (tests/archive/check_samples.py): the case's files live in
// build/<samples>/<case>.src/, emptied at the start, the archive the receiver
// got is copied to <case>.7z, and <case>.expect lists
// "file\t<bare name>\t<source relative to the samples directory>", in UTF-8.
class UploadSample {
public:
    UploadSample(const std::string& samples, const std::string& name);

    // The case's directory, with a trailing '\'.
    std::string Dir() const { return root_ + name_ + ".src\\"; }
    std::wstring WideDir() const;

    // A file below the case's directory (`relative` to it) that the archive
    // must hold under its bare name.
    void Expect(const std::wstring& relative);
    void Keep(const std::string& archive);

private:
    std::string name_;
    std::string root_;
    std::string expect_;
};

// Does any report mention `piece`?
bool Mentions(const std::vector<std::string>& reports, const std::string& piece);

// A dump's file name as the crash server makes them.
std::string DumpName(unsigned seed);

}  // namespace crashreporttest
