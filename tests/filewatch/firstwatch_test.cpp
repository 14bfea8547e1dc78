// What the first WatchFile of a program starts: nothing while it refuses, the
// watch thread with its own handles once a file is watched. A program of its
// own, so that no watch was started before.
#include <windows.h>

#include <string>

#include "gtest/gtest.h"
#include "assertreports.h"
#include "responder.h"
#include "tarnkellib/misc/filewatch.h"
#include "watchtest.h"

using namespace tarnkellib;
using namespace testsupport;
using namespace watchtest;

namespace {

TEST(FirstWatch, RefusalsStartNoThreadAndAWatchStartsOne) {
    ASSERT_EQ(nullptr, WatchThreadHandle) << "a watch was started before";
    CaptureReports();
    const std::string dir = MakeTempDir("firstwatch");
    ASSERT_TRUE(Append(dir + "file.txt", "x"));
    ASSERT_TRUE(CreateDirectoryA((dir + "sub").c_str(), NULL));
    const int threads = ThreadCount();
    const DWORD handles = HandleCount();
    ASSERT_GT(threads, 0);

    const std::string refused[] = {dir + "sub", dir + "sub\\", dir, dir + "missing.txt", dir + "gone\\file.txt", ""};
    // No SCOPED_TRACE here: its first use starts a thread of GoogleTest's own.
    for (const std::string& path : refused) {
        bool flag = true;
        EXPECT_EQ(nullptr, WatchFile(path.c_str(), &flag)) << path;
        EXPECT_TRUE(flag) << path << ": a refused watch leaves the caller's flag alone";
    }
    EXPECT_EQ(nullptr, WatchThreadHandle);
    EXPECT_EQ(threads, ThreadCount());
    EXPECT_EQ(handles, HandleCount());
    EXPECT_TRUE(TakeReports().empty());

    WatchData* data = WatchFile((dir + "file.txt").c_str(), NULL);
    ASSERT_NE(nullptr, data);
    EXPECT_NE(nullptr, WatchThreadHandle);
    EXPECT_EQ(threads + 1, ThreadCount());
    // The thread, its mutex and event, and the record's directory.
    EXPECT_EQ(handles + 4, HandleCount());
    EXPECT_TRUE(WaitUntil([data] { return data->pending; }));
    StopWatching(data);
    EXPECT_TRUE(WaitUntil([data] { return !Listed(data); }));
    EXPECT_EQ(handles + 3, HandleCount());
    EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
