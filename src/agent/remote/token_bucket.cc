#include "agent/remote/token_bucket.h"

#include <algorithm>

namespace halvo::remote {

TokenBucket::TokenBucket(int64_t rate, Clock::time_point now) : rate_(std::max<int64_t>(rate, 1)), last_(now) {
  tokens_ = static_cast<double>(Capacity());
}

int64_t TokenBucket::Capacity() const { return std::max<int64_t>(rate_ / 10, 1); }

void TokenBucket::Refill(Clock::time_point now) {
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(Capacity()), tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

TokenBucket::Grant TokenBucket::Take(int64_t want, Clock::time_point now) {
  Refill(now);
  Grant grant;
  grant.bytes = std::clamp<int64_t>(want, 1, Capacity());
  tokens_ -= static_cast<double>(grant.bytes);
  if (tokens_ < 0) {
    grant.wait = std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
  }
  return grant;
}

void TokenBucket::GiveBack(int64_t bytes, Clock::time_point now) {
  Refill(now);
  tokens_ = std::min(static_cast<double>(Capacity()), tokens_ + static_cast<double>(bytes));
}

}  // namespace halvo::remote
