#include "agent/remote/upload_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"

namespace halvo::remote {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The local clock the timetable follows, set by the test.
class FakeLocalClock {
 public:
  void Set(int weekday, int hour, int minute, int second = 0) {
    now_.store(weekday * 86400 + hour * 3600 + minute * 60 + second);
  }
  LocalClock AsClock() {
    return [this] {
      int v = now_.load();
      return WeekTime{v / 86400, v % 86400};
    };
  }

 private:
  std::atomic<int> now_{0};
};

UploadTimetable Table(const std::string& text) {
  auto table = UploadTimetable::Parse(text);
  EXPECT_TRUE(table) << table.error().text();
  return table ? *table : UploadTimetable();
}

// A draw of many bytes on a thread of its own, which the test ends or
// watches end.
class BackgroundDraw {
 public:
  BackgroundDraw(UploadLimiter& limiter, int64_t bytes) {
    thread_ = std::jthread([this, &limiter, bytes] {
      result_ = limiter.DrawAll(ctx_, bytes);
      endedAt_ = Clock::now();
      done_.store(true);
    });
  }
  ~BackgroundDraw() { ctx_.Cancel(); }

  bool Done() const { return done_.load(); }
  void Cancel() { ctx_.Cancel(); }
  // Valid once Done().
  const Result<void>& result() const { return result_; }
  Clock::time_point endedAt() const { return endedAt_; }

 private:
  Context ctx_ = Context::Background().WithCancel();
  std::atomic<bool> done_{false};
  Result<void> result_;
  Clock::time_point endedAt_;
  std::jthread thread_;  // last: joined before the rest goes
};

TEST(UploadLimiterTest, WithoutALimitEveryDrawIsWholeAndAtOnce) {
  UploadLimiter limiter;
  auto ctx = Context::Background();
  EXPECT_EQ(limiter.InForce(), kNoLimit);
  EXPECT_EQ(limiter.Draw(ctx, 1 << 30).value(), 1 << 30);
  EXPECT_TRUE(limiter.DrawAll(ctx, int64_t(1) << 40));
}

TEST(UploadLimiterTest, ADrawUnderALimitGetsAtMostATenthOfASecond) {
  UploadLimiter limiter;
  limiter.Set(Table("1M"));
  EXPECT_EQ(limiter.InForce(), 1 << 20);
  EXPECT_EQ(limiter.LargestDraw(), (1 << 20) / 10);
  EXPECT_EQ(limiter.Draw(Context::Background(), 1 << 30).value(), (1 << 20) / 10);
  EXPECT_EQ(limiter.Draw(Context::Background(), 100).value(), 100);
}

TEST(UploadLimiterTest, TheEntryInForceFollowsTheClockAtItsBoundary) {
  FakeLocalClock clock;
  UploadLimiter limiter(clock.AsClock());
  limiter.Set(Table("08:00,4k 09:00,off"));
  clock.Set(0, 7, 59, 59);
  EXPECT_EQ(limiter.InForce(), kNoLimit);
  EXPECT_EQ(limiter.Draw(Context::Background(), 1 << 20).value(), 1 << 20);
  clock.Set(0, 8, 0, 0);
  EXPECT_EQ(limiter.InForce(), 4096);
  EXPECT_EQ(limiter.Draw(Context::Background(), 1 << 20).value(), 409);
  clock.Set(0, 8, 59, 59);
  EXPECT_EQ(limiter.InForce(), 4096);
  clock.Set(0, 9, 0, 0);
  EXPECT_EQ(limiter.InForce(), kNoLimit);
}

// A draw that would wait for minutes at 1k ends soon after the clock passes
// into an entry without a limit: the wait looks at the clock again.
TEST(UploadLimiterTest, AWaitingDrawSeesTheNextEntryWithinASecond) {
  FakeLocalClock clock;
  clock.Set(2, 8, 30);
  UploadLimiter limiter(clock.AsClock());
  limiter.Set(Table("08:00,1k 09:00,off"));
  BackgroundDraw draw(limiter, 1 << 20);  // 1024 s at 1k
  ASSERT_TRUE(testing::Eventually([&] { return limiter.Waiting() == 1; }));
  EXPECT_FALSE(draw.Done());
  const auto changed = Clock::now();
  clock.Set(2, 9, 0);
  ASSERT_TRUE(testing::Eventually([&] { return draw.Done(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(draw.result());
  EXPECT_LT(draw.endedAt() - changed, milliseconds(1000));
}

TEST(UploadLimiterTest, ANewLimitWakesWaitingDrawsAtOnce) {
  UploadLimiter limiter;
  limiter.Set(Table("1k"));
  BackgroundDraw first(limiter, 1 << 20);
  BackgroundDraw second(limiter, 1 << 20);
  ASSERT_TRUE(testing::Eventually([&] { return limiter.Waiting() == 2; }));
  const auto changed = Clock::now();
  limiter.Set(Table("off"));
  ASSERT_TRUE(testing::Eventually([&] { return first.Done() && second.Done(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(first.result());
  EXPECT_TRUE(second.result());
  EXPECT_LT(first.endedAt() - changed, milliseconds(500));
  EXPECT_LT(second.endedAt() - changed, milliseconds(500));
}

TEST(UploadLimiterTest, ACancelEndsAWaitingDrawAtOnceWithTheContextsError) {
  UploadLimiter limiter;
  limiter.Set(Table("1k"));
  BackgroundDraw draw(limiter, 1 << 20);
  ASSERT_TRUE(testing::Eventually([&] { return limiter.Waiting() == 1; }));
  const auto canceled = Clock::now();
  draw.Cancel();
  ASSERT_TRUE(testing::Eventually([&] { return draw.Done(); }, std::chrono::seconds(5)));
  ASSERT_FALSE(draw.result());
  EXPECT_TRUE(draw.result().error().Is(Error::Kind::kCanceled));
  EXPECT_LT(draw.endedAt() - canceled, milliseconds(500));
  EXPECT_EQ(limiter.Waiting(), 0);
}

TEST(UploadLimiterTest, CurrentRateCountsWhatWasDrawn) {
  UploadLimiter limiter;
  EXPECT_EQ(limiter.CurrentRate(), 0);
  // Off, every draw still counts. The first window closes a second after the
  // limiter was made (and before two have gone by), holding all 5 MiB.
  ASSERT_TRUE(limiter.DrawAll(Context::Background(), 5 << 20));
  ASSERT_TRUE(testing::Eventually([&] { return limiter.CurrentRate() > 0; }, std::chrono::seconds(5)));
  EXPECT_LE(limiter.CurrentRate(), 5 << 20);
  EXPECT_GT(limiter.CurrentRate(), (5 << 20) / 2);
}

}  // namespace
}  // namespace halvo::remote
