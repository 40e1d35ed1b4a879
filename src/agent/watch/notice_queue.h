// The two queues of a notifier, shared by the backends and the test fake.
//
// Thread-safe. One producer usually pushes, any number of readers call Next.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/watch/notifier.h"

namespace halvo::watch {

class NoticeQueue {
 public:
  explicit NoticeQueue(size_t eventCapacity);

  // Waits while `eventCapacity` events are queued. False, with the event
  // dropped, once the queue is closed.
  bool PushEvent(Event event);
  // Never waits. Errors past a fixed limit are dropped; an overflow among them
  // is kept as a flag on the newest queued error.
  void PushError(Error error, bool overflow = false);
  // See Notifier::Next.
  Notice Next(const Context& ctx);
  // Ends both queues: pending notices are dropped, readers and a waiting
  // producer wake at once.
  void Close();
  bool Closed() const;

 private:
  struct QueuedError {
    Error error;
    bool overflow;
  };

  const size_t eventCapacity_;
  mutable std::mutex mu_;
  std::condition_variable_any readable_;
  std::condition_variable writable_;
  std::deque<Event> events_;
  std::deque<QueuedError> errors_;
  bool closed_ = false;
};

}  // namespace halvo::watch
