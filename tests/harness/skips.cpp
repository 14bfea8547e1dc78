// A test program for the harness's judgement of what ran: one test skips
// itself, the other passes. Never registered with ctest: the harness test
// runs it through tools/winerun with filters of its own.
#include "gtest/gtest.h"

namespace {

TEST(Skips, SkipsItself) { GTEST_SKIP() << "as a test that found nothing to test here would"; }

TEST(Skips, Passes) { SUCCEED(); }

}  // namespace
