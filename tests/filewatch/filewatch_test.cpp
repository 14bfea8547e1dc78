// File watching with real changes on disk, seen through Wine's directory-change
// support, and the walk over one read's change records.
#include <windows.h>

#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "guardedmemory.h"
#include "importpatch.h"
#include "responder.h"
#include "tarnkellib/misc/filewatch.h"
#include "watchtest.h"

using namespace tarnkellib;
using namespace testsupport;
using namespace watchtest;

namespace {

enum Op {
    WriteTarget,
    RewriteTargetAlike,
    WriteNeighbours,
    DeleteTarget,
    CreateTarget,
    RenameOntoTarget,
    RenameOntoUpperCase,
    RenameAway
};

// Does `op` to the file `name` of `dir`, the target.
void Perform(Op op, WatchedDir& dir, const std::string& name = "target.txt") {
    const std::string target = dir / name;
    switch (op) {
    case WriteTarget:
        ASSERT_TRUE(Append(target, "more"));
        break;
    case RewriteTargetAlike: {
        // The same size as before: only its times tell.
        std::string contents;
        ASSERT_TRUE(ReadFileBytes(target, &contents));
        for (char& c : contents) c = char(toupper(c));
        ASSERT_TRUE(WriteFileBytes(target, contents));
        break;
    }
    case WriteNeighbours:
        // Names that hold the watched one, or are held by it. One at a time,
        // so that each comes as a record and its name is compared: together
        // they could overflow a read.
        for (const char* neighbour : {"neighbour.txt", "target.txt~", "xtarget.txt", "target.tx"}) {
            ASSERT_TRUE(Append(dir / neighbour, "n"));
            ASSERT_TRUE(dir.Settled());
        }
        break;
    case DeleteTarget:
        ASSERT_TRUE(DeleteFileA(target.c_str())) << GetLastError();
        break;
    case CreateTarget:
        ASSERT_TRUE(Append(target, "new"));
        break;
    case RenameOntoTarget:
    case RenameOntoUpperCase: {
        std::string onto = name;
        if (op == RenameOntoUpperCase)
            for (char& c : onto) c = char(toupper(c));
        ASSERT_TRUE(Append(dir / "other.tmp", "other"));
        ASSERT_TRUE(MoveFileExA((dir / "other.tmp").c_str(), (dir / onto).c_str(), MOVEFILE_REPLACE_EXISTING))
            << GetLastError();
        break;
    }
    case RenameAway:
        ASSERT_TRUE(MoveFileA(target.c_str(), (dir / "away.tmp").c_str())) << GetLastError();
        break;
    }
}

TEST(FileWatch, ChangesThatCountAndChangesThatDoNot) {
    CaptureReports();
    struct Step {
        Op op;
        bool counts;
    };
    struct Case {
        const char* what;
        const char* watchAs;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a write", "target.txt", {{WriteTarget, true}}},
        {"writes to neighbours", "target.txt", {{WriteNeighbours, false}}},
        {"delete, then create again", "target.txt", {{DeleteTarget, false}, {CreateTarget, true}}},
        {"renamed away, then another renamed onto it", "target.txt", {{RenameAway, false}, {RenameOntoTarget, true}}},
        {"another renamed over it", "target.txt", {{RenameOntoTarget, true}}},
        {"watched in other letter case", "TARGET.TXT", {{WriteTarget, true}}},
        {"deleted, then renamed onto in other letter case", "target.txt",
         {{DeleteTarget, false}, {RenameOntoUpperCase, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedDir dir("watch");
        ASSERT_TRUE(Append(dir / "target.txt", "first"));
        bool flag = true;
        WatchData* data = WatchFile((dir / c.watchAs).c_str(), &flag);
        ASSERT_NE(nullptr, data);
        EXPECT_FALSE(flag) << "set to false at once";
        EXPECT_STREQ(c.watchAs, data->Filename);
        EXPECT_EQ(dir.Path(), data->dir);
        ASSERT_TRUE(dir.Armed({data}));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            Perform(c.steps[i].op, dir);
            if (c.steps[i].counts) {
                EXPECT_TRUE(WaitForFlag(&flag));
                EXPECT_TRUE(data->changed);
                EXPECT_TRUE(IsChanged(data));
            } else {
                ASSERT_TRUE(dir.Settled());
                EXPECT_FALSE(flag);
                EXPECT_FALSE(data->changed);
            }
        }
        StopWatching(data);
    }
    EXPECT_TRUE(TakeReports().empty());
}

// Change records name a file by its long name; a caller may hold its short
// (8.3) form, as old tools and some system calls give it.
TEST(FileWatch, WatchedThroughItsShortName) {
    CaptureReports();
    WatchedDir dir("short");
    const char* longName = "watched-through-a-short-name.dat";
    ASSERT_TRUE(Append(dir / longName, "first"));
    char shortPath[MAX_PATH];
    const DWORD n = GetShortPathNameA((dir / longName).c_str(), shortPath, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH) << GetLastError();
    // The folder's name is long too: the whole path is in its short form.
    const std::string shortName = std::string(shortPath).substr(std::string(shortPath).rfind('\\') + 1);
    ASSERT_NE(std::string::npos, shortName.find('~')) << shortPath;

    bool flag = false;
    WatchData* data = WatchFile(shortPath, &flag);
    ASSERT_NE(nullptr, data);
    EXPECT_STREQ(longName, data->Filename);
    EXPECT_EQ(dir.Path(), data->dir);
    ASSERT_TRUE(dir.Armed({data}));
    ASSERT_TRUE(Append(dir / longName, "more"));
    EXPECT_TRUE(WaitForFlag(&flag));
    StopWatching(data);
    EXPECT_TRUE(TakeReports().empty());
}

TEST(FileWatch, FlagClearedByTheCallerAndSetChanged) {
    WatchedDir dir("flags");
    ASSERT_TRUE(Append(dir / "target.txt", "first"));
    bool flag = false;
    WatchData* withFlag = WatchFile((dir / "target.txt").c_str(), &flag);
    WatchData* withoutFlag = WatchFile((dir / "target.txt").c_str(), NULL);
    ASSERT_TRUE(withFlag && withoutFlag);
    ASSERT_TRUE(dir.Armed({withFlag, withoutFlag}));
    ASSERT_TRUE(Append(dir / "target.txt", "more"));
    ASSERT_TRUE(WaitForFlag(&flag));
    ASSERT_TRUE(WaitUntil([withoutFlag] { return IsChanged(withoutFlag); }));

    // The caller reloaded and cleared only its own flag.
    flag = false;
    EXPECT_TRUE(withFlag->changed);
    EXPECT_FALSE(IsChanged(withFlag));

    SetChanged(withFlag, true);
    EXPECT_TRUE(flag && IsChanged(withFlag));
    SetChanged(withFlag, false);
    SetChanged(withoutFlag, false);
    EXPECT_FALSE(flag || withFlag->changed || IsChanged(withFlag) || IsChanged(withoutFlag));

    EXPECT_FALSE(IsChanged(NULL));
    SetChanged(NULL, true);
    StopWatching(NULL);
    StopWatching(withFlag);
    StopWatching(withoutFlag);
}

TEST(FileWatch, NothingReachesTheFlagAfterStopWatching) {
    CaptureReports();
    WatchedDir dir("stop");
    ASSERT_TRUE(Append(dir / "target.txt", "first"));
    bool reading = false, neverRead = false;
    WatchData* data = WatchFile((dir / "target.txt").c_str(), &reading);
    ASSERT_TRUE(dir.Armed({data}));
    // Stopped at once, before the watch thread could start its read.
    WatchData* stoppedEarly = WatchFile((dir / "target.txt").c_str(), &neverRead);
    ASSERT_NE(nullptr, stoppedEarly);
    StopWatching(stoppedEarly);
    StopWatching(data);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Append(dir / "target.txt", "more"));
    ASSERT_TRUE(dir.Settled());
    EXPECT_FALSE(reading);
    EXPECT_FALSE(neverRead);
    // Both records are freed, the first once its cancelled read has ended.
    EXPECT_TRUE(WaitUntil([&] { return !Listed(data) && !Listed(stoppedEarly); }));
    EXPECT_TRUE(TakeReports().empty()) << "a cancelled read is no failure";
}

// An old time, unlike any that a change made now gives a file.
const FILETIME kOldTime = {0x12345678, 0x01d5c000};

bool SetOldTimes(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool set = SetFileTime(file, &kOldTime, &kOldTime, &kOldTime) != 0;
    return CloseHandle(file) && set;
}

// Counts, for each watch, the reads whose change records the system lost
// among too many: the library's completion routine is handed to the system
// behind one of this test's own, through the program's import of
// ReadDirectoryChangesW. Only reads started while it lives are seen.
class OverflowProbe {
public:
    OverflowProbe() {
        AcquireSRWLockExclusive(&lock);
        overflows.clear();
        ReleaseSRWLockExclusive(&lock);
        real = reinterpret_cast<decltype(&ReadDirectoryChangesW)>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ReadDirectoryChangesW")));
        if (real) patch_.reset(new ImportPatch("kernel32.dll", "ReadDirectoryChangesW", reinterpret_cast<void*>(Read)));
    }
    bool Applied() const { return patch_ && patch_->Applied(); }
    int Overflows(const WatchData* data) const {
        AcquireSRWLockShared(&lock);
        const auto found = overflows.find(&data->Overlapped);
        const int n = found == overflows.end() ? 0 : found->second;
        ReleaseSRWLockShared(&lock);
        return n;
    }

private:
    static BOOL WINAPI Read(HANDLE dir, void* buffer, DWORD size, BOOL subtree, DWORD filter, DWORD* returned,
                            OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE done) {
        library = done;
        return real(dir, buffer, size, subtree, filter, returned, overlapped, done ? Completed : NULL);
    }
    // What the system says when it lost the records: Wine gives
    // ERROR_NOTIFY_ENUM_DIR, Windows success with no bytes.
    static void CALLBACK Completed(DWORD error, DWORD transferred, OVERLAPPED* overlapped) {
        if (error == ERROR_NOTIFY_ENUM_DIR || (error == 0 && transferred == 0)) {
            AcquireSRWLockExclusive(&lock);
            ++overflows[overlapped];
            ReleaseSRWLockExclusive(&lock);
        }
        library.load()(error, transferred, overlapped);
    }

    // Reads started under the probe may complete after it, even during the
    // program's exit: what they use is never destroyed.
    static decltype(&ReadDirectoryChangesW) real;
    static std::atomic<LPOVERLAPPED_COMPLETION_ROUTINE> library;
    static SRWLOCK lock;
    static std::map<const OVERLAPPED*, int>& overflows;
    std::unique_ptr<ImportPatch> patch_;
};
decltype(&ReadDirectoryChangesW) OverflowProbe::real;
std::atomic<LPOVERLAPPED_COMPLETION_ROUTINE> OverflowProbe::library;
SRWLOCK OverflowProbe::lock = SRWLOCK_INIT;
std::map<const OVERLAPPED*, int>& OverflowProbe::overflows = *new std::map<const OVERLAPPED*, int>;

// A folder of many watched files where a game writes its log line by line:
// every line completes one read of every watch there, the watch thread falls
// behind, and reads overflow. Only the files that were created, written,
// resized or renamed onto count as changed; the overflow alone changes
// nothing.
TEST(FileWatch, BusyFolderFlagsOnlyTheFilesThatChanged) {
    CaptureReports();
    struct Case {
        const char* what;
        int file;
        std::vector<Op> ops;
        bool counts;
    };
    // Done while the watch thread is held among other changes, so that every
    // read of the folder overflows and none of these is seen as a record.
    const Case lost[] = {
        {"appended", 11, {WriteTarget}, true},
        {"rewritten at the same size", 22, {RewriteTargetAlike}, true},
        {"deleted", 44, {DeleteTarget}, false},
        {"deleted and made again", 55, {DeleteTarget, CreateTarget}, true},
        {"another renamed onto it", 66, {RenameOntoTarget}, true},
        {"renamed away", 77, {RenameAway}, false},
    };
    // Written while the log runs freely, after the overflows: reading went on.
    const int writtenLater = 88;
    const int kWatched = 400;

    OverflowProbe probe;
    ASSERT_TRUE(probe.Applied());
    WatchedDir dir("busy");
    auto name = [](int i) {
        char text[64];
        snprintf(text, sizeof text, "watched-file-with-a-longer-name-%03d.dat", i);
        return std::string(text);
    };
    // Old times on every file: a change made now is always visible in them.
    for (int i = 0; i < kWatched; ++i) {
        ASSERT_TRUE(WriteFileBytes(dir / name(i), "contents")) << i;
        ASSERT_TRUE(SetOldTimes(dir / name(i))) << i;
    }
    std::unique_ptr<bool[]> flags(new bool[kWatched]);
    std::vector<WatchData*> records;
    for (int i = 0; i < kWatched; ++i) {
        records.push_back(WatchFile((dir / name(i)).c_str(), &flags[i]));
        ASSERT_NE(nullptr, records.back()) << i;
    }
    ASSERT_TRUE(dir.Armed(std::vector<const WatchData*>(records.begin(), records.end())));

    FILE* log = fopen((dir / "game.log").c_str(), "ab");
    ASSERT_NE(nullptr, log);
    auto writeLines = [log](int count, DWORD pauseMs) {
        for (int i = 0; i < count; ++i) {
            fprintf(log, "frame %d: a line of the game's log\n", i);
            fflush(log);
            if (pauseMs) Sleep(pauseMs);
        }
    };
    {
        WatchThreadHeld held;
        ASSERT_TRUE(held.Held());
        writeLines(20, 0);
        // Alike changes to one file may be merged into one: these cannot be,
        // and alone they are far more than one read holds.
        for (int i = 0; i < 20; ++i) {
            char noise[64];
            snprintf(noise, sizeof noise, "a-file-made-beside-the-log-%02d.tmp", i);
            ASSERT_TRUE(WriteFileBytes(dir / noise, "n"));
        }
        for (const Case& c : lost) {
            SCOPED_TRACE(c.what);
            for (Op op : c.ops) Perform(op, dir, name(c.file));
        }
        writeLines(20, 0);
    }
    // Else what was meant to be lost came as records, and the overflow's own
    // judgement of the file was never put to the test.
    ASSERT_TRUE(dir.Settled());
    for (const Case& c : lost)
        EXPECT_GT(probe.Overflows(records[c.file]), 0) << c.what << ": no read of file " << c.file << " overflowed";
    // About a hundred lines a second for a second.
    writeLines(50, 10);
    Perform(WriteTarget, dir, name(writtenLater));
    writeLines(50, 10);
    fclose(log);

    ASSERT_TRUE(dir.Settled());
    std::vector<int> want;
    for (const Case& c : lost)
        if (c.counts) want.push_back(c.file);
    want.push_back(writtenLater);
    std::sort(want.begin(), want.end());
    for (int i : want) EXPECT_TRUE(WaitForFlag(&flags[i])) << "file " << i;
    std::vector<int> flagged;
    for (int i = 0; i < kWatched; ++i)
        if (flags[i]) flagged.push_back(i);
    EXPECT_EQ(want, flagged);
    for (WatchData* data : records) StopWatching(data);
    EXPECT_TRUE(TakeReports().empty());
}

TEST(FileWatch, MisuseIsReported) {
    CaptureReports();
    EXPECT_EQ(nullptr, WatchFile(NULL, NULL));
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find(ReportOf("Filename"))) << reports[0];

    // A record that WatchFile did not hand out.
    WatchedDir dir("misuse");
    ASSERT_TRUE(dir.Armed());
    WatchData stranger = {};
    bool flag = false;
    stranger.userFlag = &flag;
    StopWatching(&stranger);
    EXPECT_EQ(nullptr, stranger.userFlag);
    reports = TakeReports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u,
              reports[0].find(ReportOf("find(FilesToWatch.v.begin(),FilesToWatch.v.end(),data) != FilesToWatch.v.end()")))
        << reports[0];
}

// One read's change records, laid out as the platform writes them.
struct Record {
    DWORD action;
    std::wstring name;
};

// Windows pads each record to 32 bits; Wine packs them.
std::vector<unsigned char> Layout(const std::vector<Record>& records, bool packed = false) {
    std::vector<unsigned char> bytes;
    const size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t start = bytes.size();
        const DWORD nameBytes = DWORD(records[i].name.size() * 2);
        const size_t length = packed ? header + nameBytes : (header + nameBytes + 3) / 4 * 4;
        const DWORD fields[3] = {i + 1 < records.size() ? DWORD(length) : 0, records[i].action, nameBytes};
        bytes.resize(start + length);
        memcpy(&bytes[start], fields, sizeof fields);
        memcpy(&bytes[start + header], records[i].name.data(), nameBytes);
    }
    return bytes;
}

void SetField(std::vector<unsigned char>& bytes, size_t offset, DWORD value) { memcpy(&bytes[offset], &value, sizeof value); }

// Every case's records end at a no-access page, cut to the size given: a
// walk that reads one byte past the count it is given ends the program.
TEST(FileWatch, RecordWalkStaysWithinTheBytesTransferred) {
    CaptureReports();
    compresstest::GuardedMemory memory(4096);
    ASSERT_TRUE(memory.Valid());
    const DWORD Next = 0, Name = 8;  // field offsets in a record
    const std::wstring n258(254, L'n'), n259(255, L'n'), n260(256, L'n');
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        size_t size;  // what the read transferred; -1 for all of `bytes`
        RecordsSay says;
        int nameReports;
    };
    std::vector<Case> cases = {
        {"a write", Layout({{FILE_ACTION_MODIFIED, L"target.txt"}}), size_t(-1), RecordsSay::Named, 0},
        {"created, other letter case", Layout({{FILE_ACTION_ADDED, L"TARGET.txt"}}), size_t(-1), RecordsSay::Named, 0},
        {"renamed onto", Layout({{FILE_ACTION_RENAMED_NEW_NAME, L"target.txt"}}), size_t(-1), RecordsSay::Named, 0},
        {"removed or renamed away",
         Layout({{FILE_ACTION_REMOVED, L"target.txt"}, {FILE_ACTION_RENAMED_OLD_NAME, L"target.txt"}}), size_t(-1),
         RecordsSay::Nothing, 0},
        {"neighbours", Layout({{FILE_ACTION_MODIFIED, L"target.txt~"}, {FILE_ACTION_ADDED, L"xtarget.txt"},
                               {FILE_ACTION_MODIFIED, L"target.tx"}}),
         size_t(-1), RecordsSay::Nothing, 0},
        {"the third record", Layout({{FILE_ACTION_ADDED, L"a"}, {FILE_ACTION_REMOVED, L"target.txt"},
                                     {FILE_ACTION_MODIFIED, L"target.txt"}}),
         size_t(-1), RecordsSay::Named, 0},
        {"packed, neighbours", Layout({{FILE_ACTION_ADDED, L"xtarget.txt"}, {FILE_ACTION_MODIFIED, L"target.tx"},
                                      {FILE_ACTION_MODIFIED, L"sentinel.txt"}}, true),
         size_t(-1), RecordsSay::Nothing, 0},
        {"packed, the file last", Layout({{FILE_ACTION_ADDED, L"xtarget.txt"}, {FILE_ACTION_MODIFIED, L"target.tx"},
                                         {FILE_ACTION_MODIFIED, L"target.txt"}}, true),
         size_t(-1), RecordsSay::Named, 0},
        {"nothing transferred: an overflow", Layout({{FILE_ACTION_REMOVED, L"a"}}), 0, RecordsSay::Possible, 0},
        {"cut in the first header", Layout({{FILE_ACTION_REMOVED, L"a"}}), 8, RecordsSay::Possible, 0},
        {"cut in the first name", Layout({{FILE_ACTION_REMOVED, L"neighbour"}}), 14, RecordsSay::Possible, 0},
        {"cut in the second record", Layout({{FILE_ACTION_REMOVED, L"a"}, {FILE_ACTION_REMOVED, L"b"}}), 20,
         RecordsSay::Possible, 0},
        {"name of 258 bytes", Layout({{FILE_ACTION_MODIFIED, n258 + L".txt"}}), size_t(-1), RecordsSay::Nothing, 0},
        {"name of 259 bytes", Layout({{FILE_ACTION_MODIFIED, n259 + L".txt"}}), size_t(-1), RecordsSay::Nothing, 1},
        {"name of 260 bytes", Layout({{FILE_ACTION_MODIFIED, n260 + L".txt"}}), size_t(-1), RecordsSay::Nothing, 1},
        {"empty name", Layout({{FILE_ACTION_MODIFIED, L""}}), size_t(-1), RecordsSay::Nothing, 1},
    };
    // Records whose own fields point past the bytes transferred.
    struct Forged {
        const char* what;
        DWORD offset, value;
    };
    // Unforged, the two records name nothing watched.
    const std::vector<unsigned char> plain = Layout({{FILE_ACTION_REMOVED, L"a.txt"}, {FILE_ACTION_REMOVED, L"b"}});
    ASSERT_EQ(40u, plain.size());
    cases.push_back({"unforged", plain, size_t(-1), RecordsSay::Nothing, 0});
    const Forged forgeries[] = {
        {"next record at the end", Next, 40},       {"next record far away", Next, 0xFFFFFFF0},
        {"name longer than the record", Name, 400}, {"name of odd length", Name, 3},
        {"name length wrapping", Name, 0xFFFFFFFE},
    };
    for (const Forged& f : forgeries) {
        std::vector<unsigned char> bytes = plain;
        SetField(bytes, f.offset, f.value);
        cases.push_back({f.what, bytes, size_t(-1), RecordsSay::Possible, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bytes = c.bytes;
        if (c.size != size_t(-1)) bytes.resize(c.size);
        compresstest::CrashContext = c.what;
        const unsigned char* placed = bytes.empty() ? memory.Place({0}) + 1 : memory.Place(bytes);
        ASSERT_NE(nullptr, placed);
        EXPECT_EQ(int(c.says), int(RecordsNameFile(placed, DWORD(bytes.size()), "target.txt")));
        const std::vector<std::string> reports = TakeReports();
        EXPECT_EQ(size_t(c.nameReports), reports.size());
        for (const std::string& r : reports) EXPECT_EQ(0u, r.find(ReportOf("n && n < MAX_PATH - 1"))) << r;
    }
}

}  // namespace
