/*
 * Checks how WorkerPool bounds concurrency, orders work and blocks its submitter. Tasks record
 * what they did in variables captured by reference, so the tests call Wait before they read the
 * final results.
 */
#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, NeverRunsMoreThanItsSizeAndSubmitterWaits) {
  WorkerPool pool(3, "test-pool");
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.Submit(Context::Background(), [&] {
      int now = ++running;
      int prev = peak.load();
      // Raises peak to now unless another task has already stored more; a failed exchange reloads
      // prev, so the comparison is repeated against the newer value.
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    }));
    // The submitter is never more than the pool's size ahead.
    EXPECT_LE(i + 1 - done.load(), 3);
  }
  pool.Wait();
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(peak.load(), 3);
  // With 30 tasks of at least 2 ms each, some must overlap; a pool that ran them one by one would
  // leave the peak at 1.
  EXPECT_GE(peak.load(), 2);
}

TEST(WorkerPoolTest, SizeOneRunsInSubmissionOrder) {
  WorkerPool pool(0, "test-pool");  // below 1 counts as 1
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.Submit(Context::Background(), [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  pool.Wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(WorkerPoolTest, SubmitGivesUpWhenTheContextEnds) {
  WorkerPool pool(1, "test-pool");
  std::atomic<bool> release{false};
  ASSERT_TRUE(pool.Submit(Context::Background(), [&] {
    halvo::testing::Eventually([&] { return release.load(); });
  }));
  // The only worker is held until release is set, so this Submit finds no free place and can
  // return only when the 30 ms run out.
  Context ctx = Context::Background().WithTimeout(30ms);
  bool ran = false;
  EXPECT_FALSE(pool.Submit(ctx, [&] { ran = true; }));
  release = true;
  pool.Wait();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace halvo
