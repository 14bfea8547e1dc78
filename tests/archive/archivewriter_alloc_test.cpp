// Running out of memory while CompressArchive prepares the update (creating
// the handler and its two objects, looking up the files) must end in false,
// with the caller's vector untouched, and never end the program. This unit
// replaces the program's operator new so that one chosen allocation of the
// test's thread fails.
#include "archiveupdate.h"

#include <windows.h>
#include <stdlib.h>

#include <new>
#include <string>
#include <vector>

#include "archivetest.h"
#include "archivewriter.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "sdkguids.h"

STDAPI CreateArchiver(const GUID* clsid, const GUID* iid, void** outObject);

namespace {

DWORD WatchedThread = 0;  // 0: allocations are not watched
long Allocations = 0;     // made by the watched thread since watching began
long FailAt = 0;          // the allocation that fails; 0: none

void Watch(long failAt) {
    Allocations = 0;
    FailAt = failAt;
    WatchedThread = GetCurrentThreadId();
}

long StopWatching() {
    WatchedThread = 0;
    return Allocations;
}

}  // namespace

// The replacements below pair operator new with malloc and operator delete
// with free; GCC cannot see that pairing through inlined deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (WatchedThread != 0 && GetCurrentThreadId() == WatchedThread) {
        if (++Allocations == FailAt) throw std::bad_alloc();
    }
    void* p = malloc(size ? size : 1);
    if (p == NULL) throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept {
    free(p);
}

void operator delete(void* p, size_t) noexcept {
    free(p);
}

namespace {

using namespace archivetest;
using namespace testsupport;

// The allocations of what CompressArchive does before it calls UpdateItems.
long AllocationsBeforeTheUpdate(const char* const* names, unsigned count) {
    Watch(0);
    {
        CMyComPtr<IOutArchive> archive;
        CreateArchiver(&CLSID_CFormat7z, &IID_IOutArchive, (void**)&archive);
        CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
        CMyComPtr<IArchiveUpdateCallback2> callback(created);
        created->AddFiles(names, count);
        std::vector<unsigned char> data;
        CMyComPtr<IOutStream> out(new OutBuffer(&data));
    }
    return StopWatching();
}

TEST(CompressArchiveOutOfMemory, FailureBeforeTheUpdateAnswersFalseAndTouchesNothing) {
    PrepareArchiveLibrary();
    const std::string dir = MakeTempDir("archivealloc");
    ASSERT_FALSE(dir.empty());
    const std::string paths[] = {dir + "game.dmp", dir + "game.dmp.txt", dir + "missing.log"};
    ASSERT_TRUE(WriteFileBytes(paths[0], SampleBytes(5000, 4)));
    ASSERT_TRUE(WriteFileBytes(paths[1], "what happened"));
    const char* names[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};

    // Counted twice: the first round may include first-use set-up of the library.
    AllocationsBeforeTheUpdate(names, 3);
    const long before = AllocationsBeforeTheUpdate(names, 3);
    ASSERT_GT(before, 5);

    for (long n = 1; n <= before; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << before << " fails");
        std::vector<unsigned char> data(4, 'k');
        Watch(n);
        const bool packed = CompressArchive(data, names, 3);
        const long made = StopWatching();
        ASSERT_GE(made, n) << "the failure was injected";
        EXPECT_FALSE(packed);
        EXPECT_EQ(std::string("kkkk"), std::string(data.begin(), data.end()));
    }
    RemoveTree(dir);
}

}  // namespace
