// How many bytes a second went out lately: the bytes counted in the last
// whole second that ended, or 0 once a second has gone by with none.
//
// Single-threaded: the caller holds its own lock and passes the time.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvo::remote {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateMeter(Clock::time_point now) : start_(now) {}

  void Add(int64_t bytes, Clock::time_point now);
  // Bytes per second over the last whole window.
  double Rate(Clock::time_point now);

 private:
  void Roll(Clock::time_point now);

  Clock::time_point start_;  // of the window being counted
  int64_t counted_ = 0;      // in it
  double lastRate_ = 0;      // of the window before
};

}  // namespace halvo::remote
