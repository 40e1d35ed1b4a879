// Transfer statistics of a named group of copies.
//
// A group is attached to a context; every copy made with that context or a
// descendant counts in the nearest group. Bytes count as they are sent, so
// the speed moves during a long upload, not only at its end, and it is the
// rate of the last few seconds (kSpeedWindow), not the average since the
// start: a transfer that slows down shows it. All members are thread-safe;
// groups are shared by the contexts that carry them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

struct StatsSnapshot {
  int64_t bytes = 0;      // bytes sent by the group's copies
  int64_t transfers = 0;  // copies that stored their file
  int64_t errors = 0;     // copies that failed
  // Bytes per second over the last kSpeedWindow (or since the group's first
  // copy began, when that is more recent); 0 before that.
  double speed = 0;
};

inline constexpr std::chrono::seconds kSpeedWindow{5};

class StatsGroup {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  // `clock` is Clock::now when empty (tests pass their own).
  explicit StatsGroup(std::string name, ClockFn clock = {});

  const std::string& name() const { return name_; }

  void CopyStarted();
  void BytesSent(int64_t n);
  void Transferred();
  void Failed();

  Result<StatsSnapshot> Snapshot() const;

 private:
  // The bytes sent by `at`, counted since the start; later sends within
  // kMarkStep of `opened` move the mark on rather than add one.
  struct Mark {
    Clock::time_point opened;
    Clock::time_point at;
    int64_t bytes;
  };
  void dropOldMarks(Clock::time_point now);

  const std::string name_;
  const ClockFn clock_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> firstStart_;
  StatsSnapshot counts_;
  // One mark per kMarkStep at most, reaching just past the window's start.
  std::deque<Mark> marks_;
};

// A child of `ctx` carrying a fresh group named `groupName`. Each call makes
// a new group, so a later run under the same name starts from zero.
Context WithStatsGroup(const Context& ctx, const std::string& groupName);

// The nearest group carried by `ctx`, or nullptr.
std::shared_ptr<StatsGroup> StatsGroupFromContext(const Context& ctx);

}  // namespace halvo::remote
