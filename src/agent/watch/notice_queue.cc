/*
 * Passes events and errors from a notifier backend to its readers through two deques under one
 * mutex. Events are bounded by making the producer wait, errors by dropping, so reporting an error
 * does not stall a backend on a full queue. Next serves errors ahead of events, and Close empties
 * both deques and wakes everyone for good.
 */
#include "agent/watch/notice_queue.h"

namespace halvo::watch {

namespace {
constexpr size_t kErrorCapacity = 256;
}

// A capacity of 0 becomes 1; with 0 the wait in PushEvent could end only by Close.
NoticeQueue::NoticeQueue(size_t eventCapacity) : eventCapacity_(eventCapacity < 1 ? 1 : eventCapacity) {}

bool NoticeQueue::PushEvent(Event event) {
  {
    std::unique_lock lock(mu_);
    writable_.wait(lock, [&] { return closed_ || events_.size() < eventCapacity_; });
    if (closed_) return false;
    events_.push_back(std::move(event));
  }
  readable_.notify_one();
  return true;
}

void NoticeQueue::PushError(Error error, bool overflow) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (errors_.size() >= kErrorCapacity) {
      if (overflow) errors_.back().overflow = true;
      return;
    }
    errors_.push_back(QueuedError{std::move(error), overflow});
  }
  readable_.notify_one();
}

Notice NoticeQueue::Next(const Context& ctx) {
  Notice notice;
  {
    std::unique_lock lock(mu_);
    ctx.Wait(readable_, lock, [&] { return closed_ || !errors_.empty() || !events_.empty(); });
    // The end and cancellation come first, so a flood of events cannot hold them off.
    if (closed_) {
      notice.kind = Notice::Kind::kClosed;
      return notice;
    }
    if (ctx.Done()) {
      notice.kind = Notice::Kind::kCanceled;
      return notice;
    }
    if (!errors_.empty()) {
      notice.kind = Notice::Kind::kError;
      notice.error = std::move(errors_.front().error);
      notice.overflow = errors_.front().overflow;
      errors_.pop_front();
      return notice;
    }
    notice.kind = Notice::Kind::kEvent;
    notice.event = std::move(events_.front());
    events_.pop_front();
  }
  // Only taking an event frees a place a producer may wait for; the error branch returns earlier
  // because PushError never waits.
  writable_.notify_one();
  return notice;
}

void NoticeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    events_.clear();
    errors_.clear();
  }
  readable_.notify_all();
  writable_.notify_all();
}

bool NoticeQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace halvo::watch
