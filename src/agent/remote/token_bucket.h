// The arithmetic of a shared rate limit: a bucket that fills at `rate`
// bytes per second up to a tenth of a second's worth, from which uploads take
// the bytes they are about to send.
//
// A take is never refused: the bucket may go below zero, and the taker then
// waits until time has paid the debt off. Takers queue that way in the order
// they came, each after the debts of those before it, so one limit is shared
// fairly by any number of uploads, without waking them all at each refill.
// No take is larger than the bucket's capacity, so nothing is sent faster
// than the rate except the one tenth of a second a full bucket holds.
//
// Pure and single-threaded: the caller holds its own lock and passes the time.
#pragma once

#include <chrono>
#include <cstdint>

namespace halvo::remote {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Grant {
    int64_t bytes = 0;             // 1 ... the asked number
    Clock::duration wait{};        // before they may be sent; zero: at once
  };

  // A full bucket at `rate` (at least 1).
  TokenBucket(int64_t rate, Clock::time_point now);

  int64_t rate() const { return rate_; }
  // A tenth of a second of the rate, at least one byte: the most one take
  // gets and the most the bucket holds.
  int64_t Capacity() const;

  // Up to `want` bytes (at least 1) and how long to wait before sending them.
  Grant Take(int64_t want, Clock::time_point now);
  // Bytes of a grant that will not be sent (a cancelled or re-taken wait).
  void GiveBack(int64_t bytes, Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  int64_t rate_;
  double tokens_;  // below zero: the debt of the waiting takers
  Clock::time_point last_;
};

}  // namespace halvo::remote
