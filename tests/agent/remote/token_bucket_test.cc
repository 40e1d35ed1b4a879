#include "agent/remote/token_bucket.h"

#include <gtest/gtest.h>

#include "agent/remote/rate_meter.h"

namespace halvo::remote {
namespace {

using std::chrono::milliseconds;
using Clock = TokenBucket::Clock;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

TEST(TokenBucketTest, AFullBucketGivesATenthOfASecondAtOnceAndNoMore) {
  TokenBucket bucket(10000, kStart);
  EXPECT_EQ(bucket.Capacity(), 1000);
  auto first = bucket.Take(1 << 20, kStart);
  EXPECT_EQ(first.bytes, 1000);
  EXPECT_EQ(first.wait, Clock::duration::zero());
  // Empty now: the next tenth of a second is owed before its bytes go.
  auto second = bucket.Take(1 << 20, kStart);
  EXPECT_EQ(second.bytes, 1000);
  EXPECT_EQ(second.wait, milliseconds(100));
}

TEST(TokenBucketTest, TakersQueueBehindEachOthersDebt) {
  TokenBucket bucket(10000, kStart);
  (void)bucket.Take(1000, kStart);
  // Three takers at the same moment wait one after another, in turn.
  EXPECT_EQ(bucket.Take(500, kStart).wait, milliseconds(50));
  EXPECT_EQ(bucket.Take(500, kStart).wait, milliseconds(100));
  EXPECT_EQ(bucket.Take(1000, kStart).wait, milliseconds(200));
  // Time pays the debt off: 200 ms later a small take waits only for itself.
  EXPECT_EQ(bucket.Take(100, kStart + milliseconds(200)).wait, milliseconds(10));
}

TEST(TokenBucketTest, IdleTimeFillsTheBucketOnlyToItsCapacity) {
  TokenBucket bucket(10000, kStart);
  (void)bucket.Take(1000, kStart);
  // An hour idle still allows only one tenth of a second at once.
  const auto later = kStart + std::chrono::hours(1);
  EXPECT_EQ(bucket.Take(1000, later).wait, Clock::duration::zero());
  EXPECT_EQ(bucket.Take(1000, later).wait, milliseconds(100));
}

TEST(TokenBucketTest, GivenBackBytesShortenTheNextWait) {
  TokenBucket bucket(10000, kStart);
  (void)bucket.Take(1000, kStart);
  auto waiting = bucket.Take(1000, kStart);
  EXPECT_EQ(waiting.wait, milliseconds(100));
  bucket.GiveBack(waiting.bytes, kStart);  // that taker was cancelled
  EXPECT_EQ(bucket.Take(1000, kStart).wait, milliseconds(100));
}

TEST(TokenBucketTest, ASlowRateStillGrantsAByteAtATime) {
  TokenBucket bucket(5, kStart);
  EXPECT_EQ(bucket.Capacity(), 1);
  EXPECT_EQ(bucket.Take(100, kStart).bytes, 1);
  EXPECT_EQ(bucket.Take(100, kStart).wait, milliseconds(200));
}

TEST(RateMeterTest, RateOfTheLastWholeSecondAndZeroWhenIdle) {
  RateMeter meter(kStart);
  EXPECT_EQ(meter.Rate(kStart), 0);
  for (int i = 0; i < 10; ++i) meter.Add(1000, kStart + milliseconds(100 * i));
  EXPECT_EQ(meter.Rate(kStart + milliseconds(950)), 0);  // the first second is not over
  EXPECT_DOUBLE_EQ(meter.Rate(kStart + milliseconds(1000)), 10000);
  EXPECT_DOUBLE_EQ(meter.Rate(kStart + milliseconds(1500)), 10000);
  // A second with nothing drawn reads as nothing, however much came before.
  EXPECT_EQ(meter.Rate(kStart + milliseconds(3100)), 0);
}

}  // namespace
}  // namespace halvo::remote
