// Folds a burst of identical lines into one: the first is written as it is,
// the same text again within a second of it is only counted, and the count
// goes out as one more line, "<text> (repeated N times)", when a different
// line comes, when the same text comes after the second, or when the owner
// flushes an ended window. A line that repeats without end thus costs one
// line a second.
//
// Not thread-safe: the owning line writer calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  // The messages to write now for `message`, in order: none while folding,
  // else an ended burst's count (if any) and then `message` itself, or only
  // the count when `message` is the burst's text coming again.
  std::vector<std::string> Admit(const std::string& message, Clock::time_point now);
  // The count of a burst whose window has ended at `now`, if lines are folded.
  std::optional<std::string> Expire(Clock::time_point now);

  bool Folding() const { return folded_ > 0; }
  Clock::time_point WindowEnd() const { return windowEnd_; }

 private:
  std::string Summary(uint64_t times) const;

  std::string last_;
  Clock::time_point windowEnd_{};
  uint64_t folded_ = 0;
};

}  // namespace halvo
