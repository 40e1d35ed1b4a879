/*
 * Exercises the bounded queue that hands file events and errors from a producer to a reader.
 * Pushing an event can block when the queue is full, and reading blocks when it is empty; closing
 * ends both waits and cancelling the reader's context ends the read. Blocking is shown by a helper
 * thread whose future is still not ready after 50 ms, and release by the same future becoming
 * ready within 10 s.
 */
#include "agent/watch/notice_queue.h"

#include <gtest/gtest.h>

#include <future>

namespace halvo::watch {
namespace {

using namespace std::chrono_literals;
using Kind = Notice::Kind;

TEST(NoticeQueueTest, ErrorsComeBeforeEventsAndKeepTheOverflowFlag) {
  NoticeQueue q(8);
  ASSERT_TRUE(q.PushEvent({"/a", kCreate}));
  // Both errors are pushed after the event yet are read before it, in their own order.
  q.PushError(Error("plain"));
  q.PushError(Error("lost"), true);
  Context ctx = Context::Background();
  Notice n = q.Next(ctx);
  EXPECT_EQ(n.kind, Kind::kError);
  EXPECT_EQ(n.error.text(), "plain");
  EXPECT_FALSE(n.overflow);
  n = q.Next(ctx);
  EXPECT_EQ(n.error.text(), "lost");
  EXPECT_TRUE(n.overflow);
  n = q.Next(ctx);
  EXPECT_EQ(n.kind, Kind::kEvent);
  EXPECT_EQ(n.event, (Event{"/a", kCreate}));
}

TEST(NoticeQueueTest, WaitingReaderWakesOnCloseAndOnCancel) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    NoticeQueue q(8);
    Context ctx = Context::Background().WithCancel();
    auto reader = std::async(std::launch::async, [&] { return q.Next(ctx).kind; });
    ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // it really waits
    if (cancel) {
      ctx.Cancel();
    } else {
      q.Close();
    }
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), cancel ? Kind::kCanceled : Kind::kClosed);
  }
}

TEST(NoticeQueueTest, CancelWinsOverQueuedEventsAndCloseDropsThem) {
  NoticeQueue q(8);
  ASSERT_TRUE(q.PushEvent({"/a", kWrite}));
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The event stays queued here, since a cancelled read takes nothing; the kClosed below therefore
  // shows that Close discarded it.
  EXPECT_EQ(q.Next(done).kind, Kind::kCanceled);
  q.Close();
  EXPECT_EQ(q.Next(Context::Background()).kind, Kind::kClosed);
  EXPECT_FALSE(q.PushEvent({"/b", kWrite}));
}

TEST(NoticeQueueTest, FullQueueHoldsTheProducerUntilReadOrClosed) {
  // With room for one event, "/1" fills the queue and the push of "/2" has to wait for a read.
  NoticeQueue q(1);
  ASSERT_TRUE(q.PushEvent({"/1", kWrite}));
  auto producer = std::async(std::launch::async, [&] { return q.PushEvent({"/2", kWrite}); });
  ASSERT_EQ(producer.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Next(Context::Background()).event.path, "/1");
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(producer.get());

  // "/2" now holds the only slot, so "/3" blocks too; this time Close releases it, and false tells
  // the producer the event was not queued.
  auto blocked = std::async(std::launch::async, [&] { return q.PushEvent({"/3", kWrite}); });
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  q.Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace halvo::watch
