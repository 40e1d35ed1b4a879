// Transfer statistics of a named group of copies.
//
// A group is attached to a context; every copy made with that context or a
// descendant counts in the nearest group. Bytes count as they are sent, so
// the speed moves during a long upload, not only at its end. All members are
// thread-safe; groups are shared by the contexts that carry them.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Average bytes per second: bytes / seconds since the group's first copy
  // began; 0 before that.
  double speed = 0;
};

class StatsGroup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StatsGroup(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  void CopyStarted();
  void BytesSent(int64_t n);
  void Transferred();
  void Failed();

  Result<StatsSnapshot> Snapshot() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> firstStart_;
  StatsSnapshot counts_;
};

// A child of `ctx` carrying a fresh group named `groupName`. Each call makes
// a new group, so a later run under the same name starts from zero.
Context WithStatsGroup(const Context& ctx, const std::string& groupName);

// The nearest group carried by `ctx`, or nullptr.
std::shared_ptr<StatsGroup> StatsGroupFromContext(const Context& ctx);

}  // namespace halvo::remote
