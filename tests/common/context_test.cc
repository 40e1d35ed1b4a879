/*
 * Checks how a Context passes cancellation, deadlines and values down to the contexts made from
 * it. A child is done once its parent is, while a cancelled child leaves its parent running. Err
 * tells a cancel from a passed deadline, by text and by kind. Where a test waits for such an end,
 * the predicate stays false or the sleep lasts an hour, so that only the context can end it in
 * time.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  // An hour keeps the timeout out of play, so the error seen below comes from the Cancel of child.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().text(), "context canceled");
  EXPECT_TRUE(grandchild.Err().Is(Error::Kind::kCanceled));
}

TEST(ContextTest, ChildOfCancelledParentIsDoneAtOnce) {
  Context root = Context::Background();
  root.Cancel();
  EXPECT_TRUE(root.WithCancel().Done());
}

TEST(ContextTest, DeadlineCancelsWithItsOwnError) {
  Context ctx = Context::Background().WithTimeout(30ms);
  // Asks for no deadline of its own, so the wait below can end only through ctx, and with the
  // error of ctx.
  Context child = ctx.WithCancel();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  EXPECT_FALSE(child.Wait(cv, lock, [] { return false; }));  // ends at the deadline
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(Error::Kind::kDeadlineExceeded));
}

TEST(ContextTest, PassedDeadlineIsDoneImmediately) {
  Context ctx = Context::Background().WithDeadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::Background().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, NotDoneHasEmptyError) { EXPECT_EQ(Context::Background().Err().text(), ""); }

TEST(ContextTest, SleepEndsAtOnceOnCancel) {
  Context ctx = Context::Background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  // Far below the hour and far above the 20 ms, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

TEST(ContextTest, SleepRunsItsTimeWhenNotCancelled) { EXPECT_TRUE(Context::Background().SleepFor(1ms)); }

TEST(ContextTest, ValuesAreFoundByKeyAndHiddenByNearerOnes) {
  // Two keys of the same type: the lookup of kB below must find nothing, so the key object decides
  // and not its type.
  static const Key<int> kA;
  static const Key<int> kB;
  Context root = Context::Background();
  Context one = root.WithValue(kA, std::make_shared<int>(1));
  Context two = one.WithCancel().WithValue(kA, std::make_shared<int>(2));
  EXPECT_EQ(root.Value(kA), nullptr);
  EXPECT_EQ(*one.Value(kA), 1);
  EXPECT_EQ(*two.Value(kA), 2);
  EXPECT_EQ(two.Value(kB), nullptr);
}

TEST(ContextTest, ValueContextIsCancelledWithItsParent) {
  static const Key<int> kA;
  Context root = Context::Background();
  Context v = root.WithValue(kA, std::make_shared<int>(1));
  root.Cancel();
  EXPECT_TRUE(v.Done());
}

}  // namespace
}  // namespace halvo
