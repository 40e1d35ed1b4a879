#include "agent/backup/run_progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace halvo {
namespace {

TEST(RunProgressTest, RemainingSizeExistsOnlyDuringTheTransfer) {
  RunProgress p;
  EXPECT_FALSE(p.RemainingSize());
  p.StartTransfer(100);
  EXPECT_EQ(p.RemainingSize(), 100);
  p.Uploaded(30);
  EXPECT_EQ(p.RemainingSize(), 70);
  p.Uploaded(500);  // a file that grew since the scan never makes it negative
  EXPECT_EQ(p.RemainingSize(), 0);
  p.EndTransfer();
  EXPECT_FALSE(p.RemainingSize());
  p.Uploaded(1);
  EXPECT_FALSE(p.RemainingSize());
}

TEST(RunProgressTest, BytesCountAsTheyGoAndAFailedFilesBytesAreStillToUpload) {
  RunProgress p;
  p.StartTransfer(1000, 3);
  EXPECT_EQ(p.TotalSize(), 1000);
  EXPECT_EQ(p.TotalCount(), 3);
  p.Uploaded(100);
  p.Uploaded(150);  // part of one file, then more of it
  EXPECT_EQ(p.RemainingSize(), 750);
  p.Unsent(150);  // that file failed after 150 bytes
  EXPECT_EQ(p.RemainingSize(), 900);
  p.Unsent(5000);  // never above the total
  EXPECT_EQ(p.RemainingSize(), 1000);
  EXPECT_EQ(p.TotalSize(), 1000);
  p.EndTransfer();
  EXPECT_FALSE(p.TotalSize());
  EXPECT_FALSE(p.TotalCount());
}

TEST(RunProgressTest, KeepsTheFirstThousandFailuresAndCountsAll) {
  RunProgress p;
  // 1600 failures exceed the number kept. Which ones come first varies with the threads, so all
  // carry the same message and only that is compared.
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&p, t] {
      for (int i = 0; i < kEach; ++i) p.AddFailure("t" + std::to_string(t) + "/" + std::to_string(i), "refused");
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(p.FailureCount(), kThreads * kEach);
  auto kept = p.Failures();
  ASSERT_EQ(kept.size(), kMaxKeptBackupErrors);
  EXPECT_EQ(kept.front().Message, "refused");
}

}  // namespace
}  // namespace halvo
