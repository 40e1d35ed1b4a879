/*
 * Tests a descriptor-based wakeup that one thread signals and another waits on. Readable() polls
 * the descriptor, which shows that Signal() makes it readable, that it stays so until Drain(), and
 * that Wait() leaves the signal in place. OpenOrFail() supplies the opened wakeups.
 */
#include "common/wakeup.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <thread>

namespace halvo {
namespace {

using namespace std::chrono_literals;

bool Readable(const Wakeup& w) {
  pollfd p{w.fd(), POLLIN, 0};
  // The zero timeout makes this a snapshot that returns at once, signalled or not.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

Wakeup OpenOrFail() {
  auto w = Wakeup::Open();
  EXPECT_TRUE(w) << w.error().text();
  return w ? std::move(*w) : Wakeup();
}

TEST(WakeupTest, SignalIsReadableUntilDrained) {
  Wakeup w = OpenOrFail();
  EXPECT_FALSE(Readable(w));
  w.Signal();
  EXPECT_TRUE(Readable(w));
  EXPECT_TRUE(Readable(w)) << "a wait does not consume the signal";
  w.Drain();
  EXPECT_FALSE(Readable(w));
}

TEST(WakeupTest, OneDrainTakesEverySignal) {
  Wakeup w = OpenOrFail();
  for (int i = 0; i < 1000; ++i) w.Signal();
  w.Drain();
  EXPECT_FALSE(Readable(w));
  w.Drain();  // never blocks, signalled or not
  w.Signal();
  EXPECT_TRUE(Readable(w));
}

TEST(WakeupTest, DescriptorsAreClosedOnExecAndNonBlocking) {
  Wakeup w = OpenOrFail();
  EXPECT_NE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(w.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(WakeupTest, WaitEndsWhenAnotherThreadSignals) {
  Wakeup w = OpenOrFail();
  EXPECT_FALSE(w.Wait(0s));
  // Declared after w, so its destructor joins the thread before w is destroyed.
  std::jthread signaller([&] { w.Signal(); });
  // The hour is the deadline of a wait the signal ends.
  EXPECT_TRUE(w.Wait(1h));
  EXPECT_TRUE(w.Wait(0s)) << "Wait does not drain";
}

TEST(WakeupTest, MovedWakeupKeepsItsDescriptor) {
  Wakeup w = OpenOrFail();
  int fd = w.fd();
  Wakeup moved(std::move(w));
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(w.fd(), -1);
  moved.Signal();
  EXPECT_TRUE(Readable(moved));
  Wakeup none;
  // A default-built wakeup accepts a signal without effect: its descriptor does not become
  // readable.
  none.Signal();
  EXPECT_FALSE(Readable(none));
}

}  // namespace
}  // namespace halvo
