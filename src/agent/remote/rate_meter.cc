#include "agent/remote/rate_meter.h"

namespace halvo::remote {

namespace {
constexpr RateMeter::Clock::duration kWindow = std::chrono::seconds(1);
}

void RateMeter::Roll(Clock::time_point now) {
  const Clock::duration elapsed = now - start_;
  if (elapsed < kWindow) return;
  // A window that ended more than a window ago is not "lately": nothing was
  // counted since it ended.
  lastRate_ = elapsed < 2 * kWindow ? static_cast<double>(counted_) / std::chrono::duration<double>(elapsed).count() : 0;
  start_ = now;
  counted_ = 0;
}

void RateMeter::Add(int64_t bytes, Clock::time_point now) {
  Roll(now);
  counted_ += bytes;
}

double RateMeter::Rate(Clock::time_point now) {
  Roll(now);
  return lastRate_;
}

}  // namespace halvo::remote
