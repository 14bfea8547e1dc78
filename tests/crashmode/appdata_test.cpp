// Without "logs" in the current directory the dumps go to Morvatil/logs in
// the local application-data folder. That folder is one for all tests of the
// build, so these tests hold its lock and leave it as they found it.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gamefacts.h"
#include "gamesession.h"
#include "gtest/gtest.h"
#include "helpersession.h"
#include "responder.h"

using crashmode::Captions;
using crashmode::HelperSession;
using crashmode::IsDumpName;
using crashmode::OnlyCrashReportWindows;
using testsupport::SeenWindow;

namespace {

const char kShellFolders[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::string LocalAppData() {
    char path[MAX_PATH] = "";
    if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, path) != S_OK) return std::string();
    return path;
}

// Morvatil\logs under `base`, made for the test when missing and removed
// again afterwards with what the test added to it.
class LogsUnder {
public:
    explicit LogsUnder(const std::wstring& base) : morvatil_(base + L"\\Morvatil"), logs_(morvatil_ + L"\\logs") {
        madeMorvatil_ = CreateDirectoryW(morvatil_.c_str(), NULL) != FALSE;
        madeLogs_ = CreateDirectoryW(logs_.c_str(), NULL) != FALSE;
        before_ = Files();
    }
    ~LogsUnder() {
        for (const std::wstring& name : Added()) DeleteFileW((logs_ + L"\\" + name).c_str());
        if (madeLogs_) RemoveDirectoryW(logs_.c_str());
        if (madeMorvatil_) RemoveDirectoryW(morvatil_.c_str());
    }
    bool exists() const { return GetFileAttributesW(logs_.c_str()) != INVALID_FILE_ATTRIBUTES; }
    const std::wstring& path() const { return logs_; }

    std::vector<std::wstring> Added() const {
        std::vector<std::wstring> added;
        for (const std::wstring& name : Files())
            if (std::find(before_.begin(), before_.end(), name) == before_.end()) added.push_back(name);
        return added;
    }

private:
    std::vector<std::wstring> Files() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((logs_ + L"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }

    std::wstring morvatil_;
    std::wstring logs_;
    bool madeMorvatil_ = false;
    bool madeLogs_ = false;
    std::vector<std::wstring> before_;
};

// Points the local application-data folder somewhere else for as long as it
// lives, and puts the user's setting back afterwards.
class LocalAppDataMoved {
public:
    explicit LocalAppDataMoved(const std::wstring& folder) {
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS)
            return;
        DWORD size = sizeof old_;
        hadOld_ = RegQueryValueExW(key_, L"Local AppData", NULL, &oldType_, reinterpret_cast<BYTE*>(old_), &size) ==
                  ERROR_SUCCESS;
        oldSize_ = size;
        moved_ = RegSetValueExW(key_, L"Local AppData", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    ~LocalAppDataMoved() {
        if (!key_) return;
        if (hadOld_)
            RegSetValueExW(key_, L"Local AppData", 0, oldType_, reinterpret_cast<const BYTE*>(old_), oldSize_);
        else
            RegDeleteValueW(key_, L"Local AppData");
        RegCloseKey(key_);
    }
    bool moved() const { return moved_; }

private:
    HKEY key_ = NULL;
    bool hadOld_ = false;
    bool moved_ = false;
    DWORD oldType_ = REG_SZ;
    DWORD oldSize_ = 0;
    wchar_t old_[1024];
};

struct Session {
    DWORD game = 0xFFFFFFFFu;
    DWORD helper = 0xFFFFFFFFu;
    std::vector<SeenWindow> seen;
};

// A game that crashes, run where there is no "logs".
Session CrashWithoutLogsHere() {
    Session out;
    const std::string dir = testsupport::MakeTempDir("nologs");
    HelperSession session("register strings crash", dir);
    EXPECT_TRUE(session.started()) << session.error();
    if (!session.started()) return out;
    session.Go();
    out.game = session.WaitGame();
    out.helper = session.FinishHelper(&out.seen);
    return out;
}

// The dumps among the files the session added; the crash report may add
// files of its own beside them.
std::vector<std::string> AddedDumps(const LogsUnder& logs) {
    std::vector<std::string> dumps;
    for (const std::wstring& name : logs.Added())
        if (name.size() > 4 && name.compare(name.size() - 4, 4, L".dmp") == 0)
            dumps.push_back(std::string(name.begin(), name.end()));
    return dumps;
}

}  // namespace

TEST(AppDataLogs, WithoutLogsHereDumpsGoToMorvatilLogsInTheLocalApplicationDataFolder) {
    const std::string appData = LocalAppData();
    ASSERT_FALSE(appData.empty());
    LogsUnder logs(crashtest::Widen(appData));
    ASSERT_TRUE(logs.exists());

    Session s = CrashWithoutLogsHere();
    EXPECT_EQ(game::kCrashedCode, s.game);
    EXPECT_EQ(0u, s.helper);
    EXPECT_TRUE(OnlyCrashReportWindows(s.seen)) << ::testing::PrintToString(Captions(s.seen));

    const std::vector<std::string> dumps = AddedDumps(logs);
    ASSERT_EQ(1u, dumps.size()) << ::testing::PrintToString(dumps);
    EXPECT_TRUE(IsDumpName(dumps[0], "Morvatil-1.2.3.4-")) << dumps[0];
}

TEST(AppDataLogs, AnApplicationDataFolderOutsideAsciiStillTakesTheDumps) {
    ASSERT_EQ(1252u, GetACP()) << "the folder's name must be one that code page 1252 can write";
    // "Données locales": the system hands it to the helper in the ANSI code page.
    const std::wstring base = crashtest::Widen(testsupport::MakeTempDir("appdata")) + L"Donn\u00e9es locales";
    ASSERT_TRUE(CreateDirectoryW(base.c_str(), NULL));
    LocalAppDataMoved moved(base);
    ASSERT_TRUE(moved.moved());
    char seenByTheSystem[MAX_PATH] = "";
    ASSERT_EQ(S_OK, SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, seenByTheSystem));
    ASSERT_NE(nullptr, strstr(seenByTheSystem, "Donn\xE9" "es locales")) << seenByTheSystem;
    LogsUnder logs(base);
    ASSERT_TRUE(logs.exists());

    Session s = CrashWithoutLogsHere();
    EXPECT_EQ(game::kCrashedCode, s.game) << "the dump was written and the game heard so";
    EXPECT_EQ(0u, s.helper);
    EXPECT_TRUE(OnlyCrashReportWindows(s.seen)) << ::testing::PrintToString(Captions(s.seen));
    const std::vector<std::string> dumps = AddedDumps(logs);
    ASSERT_EQ(1u, dumps.size()) << ::testing::PrintToString(dumps);
    EXPECT_TRUE(IsDumpName(dumps[0], "Morvatil-1.2.3.4-")) << dumps[0];
}
