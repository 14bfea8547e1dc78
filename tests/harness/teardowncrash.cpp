// A test program whose one test passes and whose shutdown then crashes in
// the destructor of a static, as a fault in a watch list's or a server's
// teardown would; with MORVATIL_TEARDOWN_CRASH unset it shuts down cleanly.
#include <stdlib.h>

#include "gtest/gtest.h"

namespace {

struct CrashesOnTheWayOut {
    ~CrashesOnTheWayOut() {
        if (getenv("MORVATIL_TEARDOWN_CRASH") == NULL) return;
        volatile int* nowhere = NULL;
        *nowhere = 1;
    }
} crashesOnTheWayOut;

TEST(Teardown, TheTestItselfPasses) { SUCCEED(); }

}  // namespace
