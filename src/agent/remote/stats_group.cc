/*
 * Gathers byte, success and error counts for a group of copies under one mutex, and works out the
 * average speed only when a snapshot is taken.
 */
#include "agent/remote/stats_group.h"

namespace halvo::remote {

namespace {
const Key<StatsGroup> kStatsGroup;
}

void StatsGroup::CopyStarted() {
  std::lock_guard lock(mu_);
  // Later copies keep the first start, so idle time between copies lowers the average.
  if (!firstStart_) firstStart_ = Clock::now();
}

void StatsGroup::BytesSent(int64_t n) {
  std::lock_guard lock(mu_);
  counts_.bytes += n;
}

void StatsGroup::Transferred() {
  std::lock_guard lock(mu_);
  ++counts_.transfers;
}

void StatsGroup::Failed() {
  std::lock_guard lock(mu_);
  ++counts_.errors;
}

Result<StatsSnapshot> StatsGroup::Snapshot() const {
  std::lock_guard lock(mu_);
  StatsSnapshot snap = counts_;
  if (firstStart_) {
    double seconds = std::chrono::duration<double>(Clock::now() - *firstStart_).count();
    // Avoids dividing by zero when the clock has not moved since the start; 3000 bytes after 2 s
    // give 1500.
    snap.speed = seconds > 0 ? static_cast<double>(snap.bytes) / seconds : 0;
  }
  return snap;
}

Context WithStatsGroup(const Context& ctx, const std::string& groupName) {
  return ctx.WithValue(kStatsGroup, std::make_shared<StatsGroup>(groupName));
}

std::shared_ptr<StatsGroup> StatsGroupFromContext(const Context& ctx) { return ctx.Value(kStatsGroup); }

}  // namespace halvo::remote
