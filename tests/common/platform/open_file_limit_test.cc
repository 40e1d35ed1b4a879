/*
 * Checks that RaiseOpenFileLimit lifts the soft RLIMIT_NOFILE to the hard limit, reports the
 * values before and after, and changes nothing when repeated. The limit belongs to the whole
 * process, so what one test sets stays in force for later ones in the same run.
 */
#include "common/platform/open_file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace halvo::platform {
namespace {

TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardOne) {
  struct rlimit limits {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max == RLIM_INFINITY || limits.rlim_max < 128) GTEST_SKIP() << "needs a finite hard limit";
  // Start from a soft limit as low as a fresh login's.
  struct rlimit low = limits;
  // The skip above leaves a hard limit of at least 128, so this comes out as 64: 4096 gives
  // min(2048, 64).
  low.rlim_cur = std::min<rlim_t>(limits.rlim_max / 2, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(raised->before, low.rlim_cur);
  EXPECT_EQ(raised->hard, limits.rlim_max);
  EXPECT_EQ(raised->now, limits.rlim_max);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, limits.rlim_max);
  EXPECT_EQ(after.rlim_max, limits.rlim_max);  // never lowered
}

TEST(OpenFileLimitTest, AtTheHardLimitNothingChanges) {
  auto first = RaiseOpenFileLimit();
  ASSERT_TRUE(first);
  auto second = RaiseOpenFileLimit();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->before, first->now);
  EXPECT_EQ(second->now, first->now);
}

}  // namespace
}  // namespace halvo::platform
