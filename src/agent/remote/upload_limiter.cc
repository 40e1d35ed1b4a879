#include "agent/remote/upload_limiter.h"

#include <algorithm>
#include <limits>

#include "common/guarded.h"

namespace halvo::remote {

namespace {

// The longest a waiting draw goes without looking at the clock: the
// timetable's next entry takes effect within this, also mid-file.
constexpr auto kLookAtClockEvery = std::chrono::milliseconds(500);

}  // namespace

UploadLimiter::UploadLimiter(LocalClock localClock)
    : localClock_(localClock ? std::move(localClock) : LocalClock(LocalWeekTimeNow)), drawn_(Clock::now()) {}

void UploadLimiter::Set(UploadTimetable table) {
  {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
    ++generation_;
  }
  changed_.notify_all();
}

UploadTimetable UploadLimiter::Timetable() const {
  std::lock_guard lock(mu_);
  return table_;
}

BytesPerSecond UploadLimiter::rateNow() const {
  // An empty table needs no clock: the common case costs no time lookup.
  if (table_.AlwaysOff()) return kNoLimit;
  return table_.RateAt(localClock_());
}

BytesPerSecond UploadLimiter::InForce() const {
  std::lock_guard lock(mu_);
  return rateNow();
}

double UploadLimiter::CurrentRate() const {
  std::lock_guard lock(mu_);
  return drawn_.Rate(Clock::now());
}

int UploadLimiter::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int64_t UploadLimiter::LargestDraw() const {
  std::lock_guard lock(mu_);
  const BytesPerSecond rate = rateNow();
  if (rate == kNoLimit) return std::numeric_limits<int64_t>::max();
  return TokenBucket(rate, Clock::now()).Capacity();
}

TokenBucket& UploadLimiter::bucketFor(BytesPerSecond rate, Clock::time_point now) {
  if (!bucket_ || bucket_->rate() != rate) bucket_.emplace(rate, now);
  return *bucket_;
}

Result<int64_t> UploadLimiter::Draw(const Context& ctx, int64_t want) {
  want = std::max<int64_t>(want, 1);
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Clock::time_point now = Clock::now();
    const BytesPerSecond rate = rateNow();
    if (rate == kNoLimit) {
      drawn_.Add(want, now);
      return want;
    }
    const TokenBucket::Grant grant = bucketFor(rate, now).Take(want, now);
    const Clock::time_point until = now + grant.wait;
    const uint64_t generation = generation_;
    bool stale = false;
    if (now < until) {
      ++waiting_;
      while (now < until && !stale && !ctx.Done()) {
        const Clock::time_point wake = std::min(until, now + kLookAtClockEvery);
        changed_.wait_until(lock, ctx.Token(), wake, [&] { return generation_ != generation; });
        now = Clock::now();
        stale = generation_ != generation || rateNow() != rate;
      }
      --waiting_;
    }
    // What is not sent goes back, for the others waiting behind it. A bucket
    // made anew for another rate owes nothing.
    auto giveBack = [&] {
      if (bucket_ && bucket_->rate() == rate) bucket_->GiveBack(grant.bytes, now);
    };
    if (ctx.Done()) {
      giveBack();
      return ctx.Err();
    }
    if (now >= until) {
      drawn_.Add(grant.bytes, now);
      return grant.bytes;
    }
    giveBack();  // the limit changed during the wait: draw again under it
  }
}

Result<void> UploadLimiter::DrawAll(const Context& ctx, int64_t bytes) {
  while (bytes > 0) {
    auto drawn = Draw(ctx, bytes);
    if (!drawn) return drawn.error();
    bytes -= *drawn;
  }
  return Ok();
}

namespace {

// Never destroyed: upload tasks that outlive main may still draw from it.
Guarded<std::shared_ptr<UploadLimiter>>& ProcessLimiterSlot() {
  static auto* slot = new Guarded<std::shared_ptr<UploadLimiter>>();
  return *slot;
}

}  // namespace

void UseUploadLimiter(std::shared_ptr<UploadLimiter> limiter) {
  ProcessLimiterSlot().With([&](auto& slot) { slot = std::move(limiter); });
}

std::shared_ptr<UploadLimiter> ProcessUploadLimiter() {
  return ProcessLimiterSlot().With([](const auto& slot) { return slot; });
}

}  // namespace halvo::remote
