// Dumps written onto a volume that fills up: dbghelp's own writes are
// refused past a number of free bytes, as a full volume refuses them, while
// dbghelp answers success all the same; and a full-memory twin whose call
// does not come back. The normal dump is the crash's report whatever becomes
// of its twin. And the check that tells a whole minidump from an empty, cut
// or lying one.
#include <windows.h>
#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crashglobals.h"
#include "crashserver/dumpwriter.h"
#include "modes.h"
#include "gamefacts.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "importpatch.h"
#include "responder.h"

using namespace crashtest;

namespace {

typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

const WriteFileFn RealWriteFile =
    reinterpret_cast<WriteFileFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile")));

// Free bytes on the volume as dbghelp's writes see it; below 0, no limit.
std::atomic<long long> FreeBytes(-1);
std::atomic<int> RefusedWrites(0);
// dbghelp wrote to a full-memory twin.
std::atomic<bool> TwinWritten(false);

// A dump's full-memory twin, by the name of the file open as `file`.
bool IsTwinFile(HANDLE file) {
    wchar_t name[MAX_PATH + 16];
    const DWORD length = GetFinalPathNameByHandleW(file, name, MAX_PATH + 16, 0);
    const std::wstring suffix = L"-full.dmp";
    return length >= suffix.size() && length < MAX_PATH + 16 &&
           std::wstring(name, length).compare(length - suffix.size(), suffix.size(), suffix) == 0;
}

// What grows the file takes free space. A write that does not fit writes
// the part that does and is refused with ERROR_DISK_FULL, as on a full volume.
BOOL WINAPI WriteOnSmallVolume(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (!TwinWritten && IsTwinFile(file)) TwinWritten = true;
    const long long free = FreeBytes.load();
    LARGE_INTEGER zero, at, end;
    zero.QuadPart = 0;
    if (free < 0 || overlapped || !SetFilePointerEx(file, zero, &at, FILE_CURRENT) || !GetFileSizeEx(file, &end))
        return RealWriteFile(file, data, size, written, overlapped);
    const long long grows = std::max(0LL, at.QuadPart + size - end.QuadPart);
    if (grows <= free) {
        FreeBytes = free - grows;
        return RealWriteFile(file, data, size, written, overlapped);
    }
    const long long room = std::max(0LL, end.QuadPart + free - at.QuadPart);
    DWORD done = 0;
    if (room > 0) RealWriteFile(file, data, static_cast<DWORD>(room), &done, NULL);
    FreeBytes = 0;
    ++RefusedWrites;
    if (written) *written = done;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// dbghelp of this process writes onto the small volume while this lives.
class SmallVolume {
public:
    explicit SmallVolume(long long freeBytes)
        : dbghelp_(LoadLibraryW(L"dbghelp.dll")),
          patch_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(WriteOnSmallVolume), dbghelp_) {
        RefusedWrites = 0;
        TwinWritten = false;
        FreeBytes = freeBytes;
    }
    ~SmallVolume() { FreeBytes = -1; }
    bool applied() const { return dbghelp_ && patch_.Applied(); }

private:
    HMODULE dbghelp_;
    testsupport::ImportPatch patch_;
};

struct VolumeCase {
    const char* name;
    const char* dumpType;
    long long freeBytes;
    bool dumpFits;  // the dump itself fits, its full-memory twin does not
};

void PrintTo(const VolumeCase& c, std::ostream* os) {
    *os << c.name;
}

class FullVolume : public ::testing::TestWithParam<VolumeCase> {};

// Each file of a dump is judged alone: one that did not fit is removed, and a
// dump that fitted is kept and handed on without its twin.
TEST_P(FullVolume, AFileThatDidNotFitIsRemovedAndADumpThatFitIsReported) {
    const VolumeCase& c = GetParam();
    SmallVolume volume(c.freeBytes);
    ASSERT_TRUE(volume.applied());
    // A failed dump leaves the event unset: the game gives up after a while,
    // which must be longer than a loaded machine takes to reach the volume's
    // end (a full-memory dump reads the whole game first). A game that gave
    // up sooner would end the dump by its death, not by the volume.
    Session s(std::string("--dump-type=") + c.dumpType + " --wait-ms=20000 register dump");
    ASSERT_TRUE(s.serving);
    std::vector<std::string> report = s.Run();
    ASSERT_EQ(2u, report.size()) << ::testing::PrintToString(report);
    EXPECT_EQ(0u, report[1].find(c.dumpFits ? "dump ok" : "dump none")) << report[1];
    // The server's end waits for a dump still being written.
    s.server.reset();
    EXPECT_GT(RefusedWrites, 0) << "the volume never filled";
    // A twin is tried only beside a whole dump.
    EXPECT_EQ(c.dumpFits && strcmp(c.dumpType, "2") == 0, TwinWritten.load());
    const std::vector<DumpCall> dumps = s.recorder.Dumps();
    if (!c.dumpFits) {
        EXPECT_EQ(0u, dumps.size());
        EXPECT_EQ(std::vector<std::string>(), ListFiles(s.dumpDir));
        return;
    }
    ASSERT_EQ(1u, dumps.size());
    ASSERT_TRUE(dumps[0].hasPath);
    const std::string name = Narrow(dumps[0].path.substr(dumps[0].path.find_last_of(L'\\') + 1));
    EXPECT_EQ(std::vector<std::string>{name}, ListFiles(s.dumpDir)) << "the cut twin stays";
    HANDLE dump = CreateFileW(dumps[0].path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, dump);
    EXPECT_TRUE(IsWholeMinidump(dump));
    CloseHandle(dump);
}

const VolumeCase kVolumeCases[] = {
    {"NothingFree", "0", 0, false},
    {"CutAfter8KiB", "0", 8192, false},
    {"CutAfter8KiBWithAFullTwinAskedFor", "2", 8192, false},
    // The dump itself (about 10 KiB) fits; its full-memory twin (about 20 MiB) does not.
    {"FullTwinCut", "2", 1 << 20, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FullVolume, ::testing::ValuesIn(kVolumeCases),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

// Bytes of a dump file, changed in one way.
struct Shape {
    const char* name;
    bool full;  // made from the full-memory twin
    std::function<void(std::string*)> change;
    bool whole;
};

void Put32(std::string* b, size_t at, uint32_t value) {
    if (at + 4 <= b->size()) memcpy(&(*b)[at], &value, 4);
}

void Put64(std::string* b, size_t at, uint64_t value) {
    if (at + 8 <= b->size()) memcpy(&(*b)[at], &value, 8);
}

uint32_t Get32(const std::string& b, size_t at) {
    uint32_t value = 0;
    if (at + 4 <= b.size()) memcpy(&value, &b[at], 4);
    return value;
}

// Where the directory entry of a stream type lies; 0 when there is none.
size_t EntryOf(const std::string& b, uint32_t type) {
    const uint32_t count = Get32(b, 8), rva = Get32(b, 12);
    for (uint32_t i = 0; i < count; ++i)
        if (Get32(b, rva + 12 * i) == type) return rva + 12 * i;
    return 0;
}

// Where a stream's data begins.
size_t StreamOf(const std::string& b, uint32_t type) {
    const size_t entry = EntryOf(b, type);
    return entry ? Get32(b, entry + 8) : 0;
}

// The two dump files of one full-memory request.
struct Written {
    std::string normal, full;
};

Written WrittenDumps() {
    Written written;
    Session s("--dump-type=2 register dump");
    if (!s.serving) return written;
    s.Run();
    const std::vector<DumpCall> dumps = s.recorder.Dumps();
    if (dumps.size() != 1) return written;
    const std::wstring& path = dumps[0].path;
    testsupport::ReadFileBytes(Narrow(path), &written.normal);
    testsupport::ReadFileBytes(Narrow(path.substr(0, path.size() - 4) + L"-full.dmp"), &written.full);
    return written;
}

const Shape kShapes[] = {
    {"AsWritten", false, nullptr, true},
    {"FullAsWritten", true, nullptr, true},
    {"WithBytesPastTheEnd", false, [](std::string* b) { b->append(100, 'x'); }, true},
    {"Empty", false, [](std::string* b) { b->clear(); }, false},
    {"HeaderAlone", false, [](std::string* b) { b->resize(32); }, false},
    {"CutByOneByte", false, [](std::string* b) { b->pop_back(); }, false},
    {"CutAt8KiB", false, [](std::string* b) { b->resize(8192); }, false},
    // Its memory lies past its last stream: only the memory list tells.
    {"FullCutByOneByte", true, [](std::string* b) { b->pop_back(); }, false},
    {"FullCutInItsMemory", true, [](std::string* b) { b->resize(b->size() / 2); }, false},
    {"NotASignature", false, [](std::string* b) { (*b)[0] = 'X'; }, false},
    {"StreamCountPastTheFile", false, [](std::string* b) { Put32(b, 8, 0xFFFFFFFF); }, false},
    {"DirectoryAtTheTopOfTheRange", false, [](std::string* b) { Put32(b, 12, 0xFFFFFFF8); }, false},
    {"StreamEndingPastFourGiB", false,
     [](std::string* b) {
         Put32(b, EntryOf(*b, SystemInfoStream) + 4, 0x20);
         Put32(b, EntryOf(*b, SystemInfoStream) + 8, 0xFFFFFFF0);
     },
     false},
    {"MemoryRangeCountPastItsStream", false,
     [](std::string* b) { Put32(b, StreamOf(*b, MemoryListStream), 0x0FFFFFFF); }, false},
    {"MemoryRangePastTheFile", false,
     [](std::string* b) { Put32(b, StreamOf(*b, MemoryListStream) + 4 + 12, 0xFFFFFFF0); }, false},
    {"Memory64CountPastItsStream", true,
     [](std::string* b) { Put64(b, StreamOf(*b, Memory64ListStream), 0x1000000000000000ull); }, false},
    {"Memory64SizeThatWraps", true,
     [](std::string* b) { Put64(b, StreamOf(*b, Memory64ListStream) + 16 + 8, ~0ull); }, false},
};

// A file is whole when it is what dbghelp wrote, and only then: whatever
// its counts and offsets claim, nothing is read past its end.
TEST(WholeMinidump, OnlyAFileThatHoldsWhatItsDirectoryNamesIsWhole) {
    const Written written = WrittenDumps();
    ASSERT_FALSE(written.normal.empty());
    ASSERT_FALSE(written.full.empty());
    const std::string dir = testsupport::MakeTempDir("whole");
    int index = 0;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        std::string bytes = shape.full ? written.full : written.normal;
        if (shape.change) shape.change(&bytes);
        const std::string path = dir + std::to_string(index++) + ".dmp";
        HANDLE out = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, out);
        DWORD n = 0;
        ASSERT_TRUE(bytes.empty() || WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, NULL));
        CloseHandle(out);
        HANDLE in = CreateFileA(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, in);
        EXPECT_EQ(shape.whole, IsWholeMinidump(in));
        CloseHandle(in);
        DeleteFileA(path.c_str());
    }
}

}  // namespace

// The player's side: the helper's crash-server mode, run in this process so
// that its dbghelp writes onto the small volume.
namespace {

struct SessionRun {
    int code = -1;
    DWORD gameCode = 0;
    std::vector<std::string> report;
    std::vector<testsupport::SeenWindow> seen;
};

// The game with `items` and its crash-server mode, the helper's boxes answered.
void RunSession(const std::string& dir, const std::string& items, SessionRun* run) {
    PROCESS_INFORMATION game;
    ASSERT_TRUE(testsupport::StartProcess("\"" + testsupport::ExeDir() + "Morvatil.exe\" --report=\"" + dir +
                                              "report.txt\" " + items,
                                          &game, dir.c_str()));
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    std::thread answerer([&] { crashmode::AnswerUntil(done, GetCurrentProcessId(), 120000, &run->seen); });
    run->code = CrashServerMode(std::to_string(game.dwProcessId).c_str(),
                                (testsupport::ExeDir() + "Morvatil.exe").c_str());
    SetEvent(done);
    answerer.join();
    CloseHandle(done);
    run->gameCode = testsupport::WaitExitCode(game.hProcess, 30000);
    run->report = ReadLines(dir + "report.txt");
    CloseHandle(game.hThread);
    CloseHandle(game.hProcess);
}

}  // namespace

TEST(FullVolumeSession, TheGameEndsUndumpedAndTheHelperOffersNoReport) {
    const std::string dir = testsupport::MakeTempDir("fullvolume");
    ASSERT_TRUE(CreateDirectoryA((dir + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    SmallVolume volume(8192);
    ASSERT_TRUE(volume.applied());

    SessionRun run;
    ASSERT_NO_FATAL_FAILURE(RunSession(dir, "--wait-ms=20000 register crash", &run));

    EXPECT_EQ(0, run.code);
    EXPECT_EQ(game::kCrashedWithoutDumpCode, run.gameCode);
    ASSERT_EQ(2u, run.report.size()) << ::testing::PrintToString(run.report);
    EXPECT_EQ("crash undumped code=c0000005", run.report[1]);
    EXPECT_GT(RefusedWrites, 0) << "the volume never filled";
    EXPECT_FALSE(Crashed);
    EXPECT_TRUE(run.seen.empty()) << ::testing::PrintToString(crashmode::Captions(run.seen));
    EXPECT_EQ(std::vector<std::string>(), ListFiles(dir + "logs\\"));
}

// The game's log's last line when the twin was left out, for each reason.
const char kTwinNotWholeNote[] =
    "[MorvatilHelper: the full-memory dump of this crash could not be written whole and was left out; the normal "
    "dump was kept]\r\n";
const char kTwinUnfinishedNote[] =
    "[MorvatilHelper: the full-memory dump of this crash was still being written when the helper stopped waiting "
    "for it and was left out; the normal dump was kept]\r\n";

// The crash was reported with its whole normal dump and the description
// beside it, and the game's log says, on a line of its own after the game's
// last words, that the twin was left out and why (`note`).
void ExpectReportedWithoutTwin(const std::string& dir, const std::string& log, const SessionRun& run,
                               const char* note) {
    EXPECT_EQ(0, run.code);
    ASSERT_TRUE(Crashed);
    const std::string name = Narrow(DumpFilePath.substr(DumpFilePath.find_last_of(L'\\') + 1));
    const std::vector<std::string> files = ListFiles(dir + "logs\\");
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), name + ".txt")) << ::testing::PrintToString(files);
    HANDLE dump = CreateFileW(DumpFilePath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, dump);
    EXPECT_TRUE(IsWholeMinidump(dump));
    CloseHandle(dump);
    std::string logged;
    ASSERT_TRUE(testsupport::ReadFileBytes(log, &logged));
    EXPECT_EQ(std::string("before\r\n") + note, logged);
    EXPECT_TRUE(crashmode::OnlyCrashReportWindows(run.seen)) << ::testing::PrintToString(crashmode::Captions(run.seen));
}

// The session items of a game that logs a last line with no line break and
// crashes, asking for a full-memory twin.
std::string CrashingWithATwin(const std::string& log, const char* waitMs) {
    return std::string("--dump-type=2 --wait-ms=") + waitMs + " --url= --log=\"" + log +
           "\" register strings log-connect log-path log-text=before crash";
}

// A full-memory twin that does not fit costs the crash nothing: the whole
// normal dump is reported, and the game's log says that the twin was left out.
TEST(FullVolumeSession, ACutTwinIsLeftOutAndTheCrashIsReportedWithItsDump) {
    const std::string dir = testsupport::MakeTempDir("fulltwin");
    ASSERT_TRUE(CreateDirectoryA((dir + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    const std::string log = dir + "game.log";
    SmallVolume volume(1 << 20);
    ASSERT_TRUE(volume.applied());

    SessionRun run;
    ASSERT_NO_FATAL_FAILURE(RunSession(dir, CrashingWithATwin(log, "20000"), &run));

    EXPECT_EQ(game::kCrashedCode, run.gameCode) << ::testing::PrintToString(run.report);
    EXPECT_GT(RefusedWrites, 0) << "the volume never filled";
    ASSERT_NO_FATAL_FAILURE(ExpectReportedWithoutTwin(dir, log, run, kTwinNotWholeNote));
    // The dump and the description beside it; no twin.
    const std::string name = Narrow(DumpFilePath.substr(DumpFilePath.find_last_of(L'\\') + 1));
    EXPECT_EQ((std::vector<std::string>{name, name + ".txt"}), ListFiles(dir + "logs\\"));
}

namespace {

HANDLE TwinEntered = NULL;
HANDLE TwinReleased = NULL;

// dbghelp's first write to a full-memory twin waits until the test lets it:
// the twin's call does not come back meanwhile, as under Wine the long call
// of a large game's twin may not come back in time.
BOOL WINAPI WriteHoldingTwin(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (IsTwinFile(file)) {
        SetEvent(TwinEntered);
        WaitForSingleObject(TwinReleased, INFINITE);
    }
    return RealWriteFile(file, data, size, written, overlapped);
}

// Holds the twins that dbghelp of this process writes while this lives, or
// until Release().
class HeldTwin {
public:
    HeldTwin()
        : dbghelp_(LoadLibraryW(L"dbghelp.dll")),
          patch_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(WriteHoldingTwin), dbghelp_) {
        TwinEntered = CreateEventW(NULL, TRUE, FALSE, NULL);
        TwinReleased = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    ~HeldTwin() { Release(); }
    bool applied() const { return dbghelp_ && patch_.Applied() && TwinEntered && TwinReleased; }
    bool Entered(DWORD timeoutMs) { return WaitForSingleObject(TwinEntered, timeoutMs) == WAIT_OBJECT_0; }
    void Release() { SetEvent(TwinReleased); }

private:
    HMODULE dbghelp_;
    testsupport::ImportPatch patch_;
};

}  // namespace

// The normal dump is kept and closed before its twin is tried. A twin left
// out while it is being written is removed when its call comes back, even
// whole, and the dump is written without it.
TEST(TwinLeftOut, ATwinLeftOutWhileItIsWrittenIsRemovedAndItsDumpKept) {
    HeldTwin held;
    ASSERT_TRUE(held.applied());
    Game game("sleep=60000");
    ASSERT_TRUE(game.started());
    game.Resume();
    const std::string dir = testsupport::MakeTempDir("leftout");
    DumpWriter writer(Widen(dir.substr(0, dir.size() - 1)), kPrefix);
    TwinProgress progress;
    std::wstring path, fullPath, leftOutPath, again;
    bool written = false;
    std::thread dump([&] {
        written = writer.WriteDump(game.process(), game.pid(), 0, GetCurrentThreadId(), NULL, NULL,
                                   MiniDumpWithFullMemory, false, &path, &fullPath, &progress);
    });
    const bool entered = held.Entered(30000);
    EXPECT_TRUE(entered) << "the twin was never written";
    EXPECT_TRUE(entered && progress.LeaveOutTwin(&leftOutPath)) << "no twin was being written beside a kept dump";
    EXPECT_FALSE(progress.LeaveOutTwin(&again)) << "left out twice";
    // Kept, whole and readable while its twin is still being written.
    HANDLE normal = CreateFileW(leftOutPath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_NE(INVALID_HANDLE_VALUE, normal) << Narrow(leftOutPath);
    if (normal != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(IsWholeMinidump(normal));
        CloseHandle(normal);
    }
    held.Release();
    dump.join();

    EXPECT_TRUE(written);
    EXPECT_EQ(leftOutPath, path);
    EXPECT_EQ(L"", fullPath) << "the twin left out was kept";
    const std::string name = Narrow(path.substr(path.find_last_of(L'\\') + 1));
    EXPECT_EQ(std::vector<std::string>{name}, ListFiles(dir));
}

// A game ended while its twin is written, and the twin's call does not come
// back in the time the helper gives the game's dump: the crash is reported
// with its whole normal dump, the game's log says that the twin was left
// out, and the twin is removed when its call comes back.
TEST(TwinLeftOut, ATwinThatDoesNotComeBackCostsTheCrashNothing) {
    const std::string dir = testsupport::MakeTempDir("unfinishedtwin");
    ASSERT_TRUE(CreateDirectoryA((dir + "logs").c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
    const std::string log = dir + "game.log";
    HeldTwin held;
    ASSERT_TRUE(held.applied());

    // The game waits two seconds for its dump, then gives up and ends.
    SessionRun run;
    ASSERT_NO_FATAL_FAILURE(RunSession(dir, CrashingWithATwin(log, "2000"), &run));

    EXPECT_TRUE(held.Entered(0)) << "the twin was never written";
    EXPECT_EQ(game::kCrashedWithoutDumpCode, run.gameCode) << ::testing::PrintToString(run.report);
    ASSERT_NO_FATAL_FAILURE(ExpectReportedWithoutTwin(dir, log, run, kTwinUnfinishedNote));
    const std::string name = Narrow(DumpFilePath.substr(DumpFilePath.find_last_of(L'\\') + 1));
    const std::string twin = name.substr(0, name.size() - 4) + "-full.dmp";
    held.Release();
    EXPECT_TRUE(WaitUntil([&] { return ListFiles(dir + "logs\\").size() == 2; }, 60000))
        << ::testing::PrintToString(ListFiles(dir + "logs\\"));
    EXPECT_EQ((std::vector<std::string>{name, name + ".txt"}), ListFiles(dir + "logs\\")) << "beside " << twin;
}
