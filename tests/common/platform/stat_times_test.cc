#include "common/platform/stat_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace halvo::platform {
namespace {

int64_t RealtimeNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

TEST(StatTimesTest, ModifiedIsTheSetTimeAndChangedIsWhenItWasSet) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/file";
  std::ofstream(path) << "content";
  // A modification time long past, to the nanosecond; setting it changes
  // the status, so the change time is now.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  const int64_t before = RealtimeNs();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const int64_t after = RealtimeNs();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  EXPECT_EQ(ModifiedNs(st), 1'700'000'000'123'456'789);
  // File systems stamp times from a coarser clock, a tick behind at most.
  const int64_t slack = 1'000'000'000;
  EXPECT_GE(ChangedNs(st), before - slack);
  EXPECT_LE(ChangedNs(st), after + slack);
}

}  // namespace
}  // namespace halvo::platform
