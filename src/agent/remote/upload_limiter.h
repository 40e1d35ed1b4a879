// One limit for all uploads together: every upload of every run draws the
// bytes it is about to send from one UploadLimiter, which holds the
// timetable and a token bucket at the rate in force.
//
// A draw that must wait sleeps on its Context (never spins) and ends at once
// when the context is cancelled. A new timetable takes effect at once, also
// for draws already waiting; a change of the entry in force by the clock is
// seen within a second, because no wait lasts longer without looking at the
// clock again. With no limit in force a draw returns at once. Either way the
// limiter counts what is drawn, for the current upload rate.
//
// Thread-safe: shared by all upload workers, the local API and start-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/remote/rate_meter.h"
#include "agent/remote/token_bucket.h"
#include "agent/remote/upload_timetable.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

class UploadLimiter {
 public:
  // `localClock` tells the moment of the week the timetable follows: the
  // local wall clock when empty.
  explicit UploadLimiter(LocalClock localClock = nullptr);

  void Set(UploadTimetable table);
  UploadTimetable Timetable() const;
  // The rate in force now; kNoLimit when off.
  BytesPerSecond InForce() const;
  // Bytes per second drawn by all uploads over the last second.
  double CurrentRate() const;
  // How many draws are waiting for the limit now.
  int Waiting() const;

  // Waits until some of `want` bytes (at least 1) may be sent and returns
  // how many: all of them when no limit is in force, else at most a tenth
  // of a second of the rate. ctx's error when it ends first.
  Result<int64_t> Draw(const Context& ctx, int64_t want);
  // Draws until all `bytes` may be sent.
  Result<void> DrawAll(const Context& ctx, int64_t bytes);
  // The most one draw gives under the rate in force: a body no larger goes
  // out in one piece without a burst above the limit.
  int64_t LargestDraw() const;

 private:
  using Clock = std::chrono::steady_clock;

  BytesPerSecond rateNow() const;  // the timetable at the local clock; under mu_
  // The bucket for `rate`, made anew when the rate changed; under mu_.
  TokenBucket& bucketFor(BytesPerSecond rate, Clock::time_point now);

  const LocalClock localClock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  UploadTimetable table_;
  uint64_t generation_ = 0;  // counts Set calls; wakes waiting draws
  int waiting_ = 0;
  std::optional<TokenBucket> bucket_;
  mutable RateMeter drawn_;
};

// The limiter whose draws every WebDAV upload of the process makes through
// Remote::SyncFile; null (no limit) until start-up sets one.
void UseUploadLimiter(std::shared_ptr<UploadLimiter> limiter);
std::shared_ptr<UploadLimiter> ProcessUploadLimiter();

}  // namespace halvo::remote
