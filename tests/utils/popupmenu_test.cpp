#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "importpatch.h"
#include "responder.h"
#include "tarnkellib/misc/utils.h"

using namespace tarnkellib;
using namespace testsupport;

namespace {

#ifndef MN_GETHMENU
#define MN_GETHMENU 0x01E1
#endif

const int kWindowX = 200;
const int kWindowY = 150;

// What the driver saw of the menu window.
struct MenuSeen {
    bool appeared = false;
    RECT rect = {0, 0, 0, 0};
    std::vector<std::string> texts;
    std::vector<UINT> ids;
};

struct MenuRun {
    int result = -1;
    POINT clientOrigin = {0, 0};
    bool foregroundKept = false;  // the owner was the foreground window before and after
    MenuSeen seen;
};

// Shows PopupMenu on a thread of its own over a foreground window of that
// thread, while a driver answers the menu window (class "#32768") with these
// keys the moment it shows. Both are on the desktop of the "desktop-input"
// lock's holders, where no other test's box takes the foreground.
MenuRun RunMenu(int x, int y, const std::vector<PopupMenuItem>& items, const std::vector<UINT>& keys) {
    MenuRun run;
    HANDLE done = CreateEventA(NULL, TRUE, FALSE, NULL);
    UseInputDesktop();
    std::thread driver([&] {
        if (!EnterInputDesktop()) return;
        HWND menu = WaitForWindowOfClass(GetCurrentProcessId(), "#32768", 10000, done);
        if (menu == NULL) return;
        run.seen.appeared = true;
        GetWindowRect(menu, &run.seen.rect);
        HMENU handle = reinterpret_cast<HMENU>(SendMessageA(menu, MN_GETHMENU, 0, 0));
        int count = handle ? GetMenuItemCount(handle) : 0;
        for (int i = 0; i < count; ++i) {
            char text[256] = "";
            GetMenuStringA(handle, i, text, sizeof text, MF_BYPOSITION);
            run.seen.texts.push_back(text);
            run.seen.ids.push_back(GetMenuItemID(handle, i));
        }
        // The menu's own loop takes the keyboard messages of its thread.
        for (UINT vk : keys) PostKey(menu, vk);
    });
    bool returned = RunOnThread([&] {
        HWND owner = CreateWindowExA(0, "STATIC", "popup owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, kWindowX,
                                     kWindowY, 400, 300, NULL, NULL, NULL, NULL);
        SetForegroundWindow(owner);
        bool before = GetForegroundWindow() == owner;
        ClientToScreen(owner, &run.clientOrigin);
        // An error left behind by an earlier call is not the menu's failure.
        SetLastError(0xdeadbeef);
        run.result = PopupMenu(x, y, items);
        run.foregroundKept = before && GetForegroundWindow() == owner;
        DestroyWindow(owner);
    }, 20000);
    SetEvent(done);
    driver.join();
    CloseHandle(done);
    EXPECT_TRUE(returned) << "PopupMenu did not return";
    EXPECT_TRUE(run.foregroundKept) << "the owner did not keep the foreground";
    return run;
}

const std::vector<PopupMenuItem> kItems = {{"Copy", 101}, {"Paste", 202}, {"Delete", 303}};

HMENU WINAPI NoMenu() {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

// Refuses the entry with the id 202 and passes every other on.
ImportPatch* InsertPatch = NULL;
BOOL WINAPI RefusePaste(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOA info) {
    if (info && info->wID == 202) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return reinterpret_cast<decltype(&InsertMenuItemA)>(InsertPatch->Original())(menu, item, byPosition, info);
}

TEST(PopupMenu, ReturnsTheChosenId) {
    CaptureReports();
    struct Case {
        std::vector<UINT> keys;
        int want;
    };
    const Case cases[] = {
        {{VK_DOWN, VK_RETURN}, 101},
        {{VK_DOWN, VK_DOWN, VK_RETURN}, 202},
        {{VK_UP, VK_RETURN}, 303},
        {{VK_ESCAPE}, 0},  // dismissed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        MenuRun run = RunMenu(10, 20, kItems, c.keys);
        std::vector<std::string> reports = TakeReports();
        ASSERT_TRUE(run.seen.appeared) << (reports.empty() ? "" : reports[0]);
        EXPECT_EQ(c.want, run.result);

        // The entries in order, with their ids, at the point given in the
        // foreground window's client coordinates.
        ASSERT_EQ(3u, run.seen.texts.size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(kItems[i].Text, run.seen.texts[i]);
            EXPECT_EQ(static_cast<UINT>(kItems[i].Id), run.seen.ids[i]);
        }
        EXPECT_EQ(run.clientOrigin.x + 10, run.seen.rect.left);
        EXPECT_EQ(run.clientOrigin.y + 20, run.seen.rect.top);
        EXPECT_TRUE(reports.empty()) << reports[0];
    }
}

// Wine shows nothing for an empty menu; a menu window that does show is
// dismissed.
TEST(PopupMenu, NoEntriesReturnsZero) {
    CaptureReports();
    MenuRun run = RunMenu(10, 10, {}, {VK_ESCAPE});
    EXPECT_EQ(0, run.result);
}

}  // namespace

namespace {

const char kInsertReport[] = " verify( InsertMenuItem(MenuHandle,i,true,&MenuItem) )";

// Each check is reported, names this source file, and the function goes on:
// a menu that cannot be made gives a report for it, one for each entry and
// one for the tracking that then fails, and chooses nothing.
TEST(PopupMenu, WithoutAMenuEveryStepIsReportedAndNothingIsChosen) {
    CaptureReports();
    ImportPatch patch("user32.dll", "CreatePopupMenu", reinterpret_cast<void*>(NoMenu));
    ASSERT_TRUE(patch.Applied());
    int result = -1;
    ASSERT_TRUE(RunOnThread([&] { result = PopupMenu(10, 20, kItems); }, 20000)) << "PopupMenu did not return";
    EXPECT_EQ(0, result);

    const std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(5u, reports.size()) << ::testing::PrintToString(reports);
    const char* const expected[] = {"MenuHandle", kInsertReport, kInsertReport, kInsertReport, "GetLastError() == 0"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(0u, reports[i].find(ReportOf(expected[i]) + "lib/tarnkellib/misc/utils.cpp, Line: ")) << reports[i];
}

// An entry that cannot be inserted is reported; the menu shows the others.
TEST(PopupMenu, AnEntryThatCannotBeInsertedIsReportedAndTheOthersShow) {
    CaptureReports();
    ImportPatch patch("user32.dll", "InsertMenuItemA", reinterpret_cast<void*>(RefusePaste));
    ASSERT_TRUE(patch.Applied());
    InsertPatch = &patch;
    MenuRun run = RunMenu(10, 20, kItems, {VK_DOWN, VK_DOWN, VK_RETURN});
    InsertPatch = NULL;

    EXPECT_EQ((std::vector<std::string>{"Copy", "Delete"}), run.seen.texts);
    EXPECT_EQ(303, run.result);
    const std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size()) << ::testing::PrintToString(reports);
    EXPECT_EQ(0u, reports[0].find(ReportOf(kInsertReport))) << reports[0];
}

}  // namespace
