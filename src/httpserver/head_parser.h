// Finds and parses a request head in the bytes received so far, a piece at
// a time: each Scan looks only at bytes it has not seen, and refuses a head
// as soon as it passes a limit, so a flood of header bytes is never kept.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "httpserver/request.h"

namespace halvo::httpserver {

class HeadScanner {
 public:
  explicit HeadScanner(const HeadLimits& limits) : limits_(&limits) {}

  enum class State { kMore, kComplete, kRefused };
  // `pending` starts at the head's first byte and only ever grows between
  // calls (until Reset).
  State Scan(std::string_view pending);
  // With kComplete: the head's length, its blank line included.
  size_t HeadBytes() const { return headBytes_; }
  // With kRefused: 400, 414 or 431.
  int RefusalStatus() const { return refusal_; }
  void Reset() { *this = HeadScanner(*limits_); }

 private:
  State refuse(int status) {
    refusal_ = status;
    return State::kRefused;
  }

  const HeadLimits* limits_;
  size_t scanned_ = 0;
  size_t lineStart_ = 0;
  size_t lines_ = 0;
  size_t headBytes_ = 0;
  int refusal_ = 0;
};

// Parses a complete head (as HeadScanner found it). The error's text is
// the status to answer: "400", also for an HTTP/1.1 head without exactly
// one Host field.
Result<Request> ParseHead(std::string_view head, const HeadLimits& limits);

}  // namespace halvo::httpserver
