#include "agent/remote/stats_group.h"

namespace halvo::remote {

namespace {
const Key<StatsGroup> kStatsGroup;
// Marks closer than this share one: a fast upload calls BytesSent thousands
// of times a second.
constexpr auto kMarkStep = std::chrono::milliseconds(100);
}  // namespace

StatsGroup::StatsGroup(std::string name, ClockFn clock)
    : name_(std::move(name)), clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })) {}

void StatsGroup::CopyStarted() {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (firstStart_) return;
  firstStart_ = now;
}

void StatsGroup::BytesSent(int64_t n) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  counts_.bytes += n;
  if (marks_.empty() || now - marks_.back().opened >= kMarkStep) {
    marks_.push_back({now, now, counts_.bytes});
  } else {
    marks_.back().at = now;
    marks_.back().bytes = counts_.bytes;
  }
  dropOldMarks(now);
}

// Keeps the newest mark at or before the window's start, and those after.
void StatsGroup::dropOldMarks(Clock::time_point now) {
  const auto windowStart = now - kSpeedWindow;
  while (marks_.size() > 1 && marks_[1].at <= windowStart) marks_.pop_front();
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
  const auto now = clock_();
  std::lock_guard lock(mu_);
  StatsSnapshot snap = counts_;
  if (!firstStart_) return snap;
  // The bytes sent since the window began, over the window's length. The
  // count at its start is that of the newest mark not after it; a group
  // younger than the window is measured since its first copy began, when
  // nothing had been sent.
  const auto window = std::chrono::duration_cast<Clock::duration>(kSpeedWindow);
  const bool young = now - *firstStart_ <= window;
  const auto windowStart = young ? *firstStart_ : now - window;
  int64_t bytesAtStart = 0;
  if (!young) {
    for (const auto& mark : marks_) {
      if (mark.at > windowStart) break;
      bytesAtStart = mark.bytes;
    }
  }
  double seconds = std::chrono::duration<double>(now - windowStart).count();
  snap.speed = seconds > 0 ? static_cast<double>(snap.bytes - bytesAtStart) / seconds : 0;
  return snap;
}

Context WithStatsGroup(const Context& ctx, const std::string& groupName) {
  return ctx.WithValue(kStatsGroup, std::make_shared<StatsGroup>(groupName));
}

std::shared_ptr<StatsGroup> StatsGroupFromContext(const Context& ctx) { return ctx.Value(kStatsGroup); }

}  // namespace halvo::remote
