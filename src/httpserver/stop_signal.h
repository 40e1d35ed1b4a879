// The server's stop, told to every thread that waits in poll(): a wake-up
// that is never drained, so once fired it wakes every wait, in every thread,
// for good.
#pragma once

#include <atomic>
#include <chrono>

#include "common/result.h"
#include "common/wakeup.h"

namespace halvo::httpserver {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  Result<void> Open();
  void Fire();
  bool Fired() const { return fired_.load(); }
  int Fd() const { return wakeup_.fd(); }
  // When Fire was first called (meaningful once Fired).
  Clock::time_point FiredAt() const { return Clock::time_point(Clock::duration(firedAt_.load())); }

 private:
  Wakeup wakeup_;
  std::atomic<bool> fired_{false};
  std::atomic<Clock::rep> firedAt_{0};
};

}  // namespace halvo::httpserver
