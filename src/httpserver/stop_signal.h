// Wake-ups for threads that wait in poll(): a self-pipe whose read end
// becomes readable on Notify. A WakePipe is drained by its one waiter; a
// StopSignal is never drained, so once fired it wakes every wait, in every
// thread, for good.
#pragma once

#include <atomic>
#include <chrono>

#include "common/result.h"

namespace halvo::httpserver {

class WakePipe {
 public:
  static Result<void> Open(WakePipe& pipe);
  WakePipe() = default;
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int ReadFd() const { return read_; }
  void Notify();  // async-signal-safe, never blocks
  void Drain();

 private:
  int read_ = -1;
  int write_ = -1;
};

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  Result<void> Open() { return WakePipe::Open(pipe_); }
  void Fire();
  bool Fired() const { return fired_.load(); }
  int Fd() const { return pipe_.ReadFd(); }
  // When Fire was first called (meaningful once Fired).
  Clock::time_point FiredAt() const { return Clock::time_point(Clock::duration(firedAt_.load())); }

 private:
  WakePipe pipe_;
  std::atomic<bool> fired_{false};
  std::atomic<Clock::rep> firedAt_{0};
};

}  // namespace halvo::httpserver
