#include "agent/backup/run_end_line.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(RunEndLineTest, SaysHowTheRunEndedWhatItSentAndHowLongItTook) {
  struct Case {
    const char* name;
    RunEnd end;
    const char* want;
  };
  const Case kCases[] = {
      {"a success", {"/home/u/Docs", "Ab12", true, "", {3, 3, 45'000'000, 0, 40s}, 43200ms},
       "backup of folder /home/u/Docs ended: succeeded (cid Ab12); sent 3 of 3 files (42.9 MB), 0 failed, in 43.2 s"},
      {"files failed: the first line of the run's error",
       {"/a", "Xy9z", false, "failed to sync file a\nfailed to sync file b", {5, 3, 1536, 2, 1s}, 125s},
       "backup of folder /a ended: failed (cid Xy9z: failed to sync file a); sent 3 of 5 files (1.5 KB), 2 failed, "
       "in 2 min 5 s"},
      {"no transfer", {"/a", "Q1w2", false, "device gone", {}, 400ms},
       "backup of folder /a ended: failed (cid Q1w2: device gone); sent 0 of 0 files (0 bytes), 0 failed, in 0.4 s"},
      {"hours", {"/a", "Zz00", true, "", {1, 1, 4LL << 30, 0, 2h}, 12000s},
       "backup of folder /a ended: succeeded (cid Zz00); sent 1 of 1 files (4.0 GB), 0 failed, in 3 h 20 min"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunEndLine(c.end), c.want);
  }
}

}  // namespace
}  // namespace halvo
