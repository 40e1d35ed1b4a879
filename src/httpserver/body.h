// The body of one request, read through its framing (Content-Length or
// chunked). Reading the first byte answers an "Expect: 100-continue" first,
// so a request that is refused before its body is read never gets its body
// sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "httpserver/connection.h"
#include "httpserver/request.h"

namespace halvo::httpserver {

// How a request says its body is framed.
struct Framing {
  bool chunked = false;
  uint64_t length = 0;  // with Content-Length
};

// The request's framing, or a refusal: 400 for an invalid or conflicting
// Content-Length or both framings at once, 501 for a transfer coding other
// than chunked.
std::variant<Framing, Refusal> FramingOf(const Request& request);

class Body {
 public:
  using Clock = std::chrono::steady_clock;

  // `continueSent`: the 100 Continue went out already. `deadline`: when the
  // whole body must have arrived. `unread`: the body is never read (a refused
  // request), so the body is empty to the handler.
  Body(const Request& request, Framing framing, Connection& connection, Clock::time_point deadline, bool continueSent,
       bool unread);

  // 0 at the end of the body. An error when the peer stops early, the
  // deadline passes or the chunked framing is broken.
  Result<size_t> Read(char* out, size_t n);
  // The whole body, or an error when it is longer than `max` bytes.
  Result<std::string> ReadAll(size_t max);
  Result<void> Discard();
  bool Complete() const { return done_; }
  // True when the body is known to be empty (Content-Length: 0 or none).
  bool Empty() const { return !chunked_ && remaining_ == 0; }
  // True when the client waits for a 100 Continue that was not sent: the
  // body is not on its way and the connection cannot be reused.
  bool Withheld() const { return expectContinue_ && !continueSent_ && !done_; }
  // True when bytes of the body may still be on the wire.
  bool Unfinished() const { return !done_ && !Withheld(); }
  // The Content-Length, when the body has one.
  std::optional<uint64_t> Length() const { return chunked_ ? std::nullopt : std::optional<uint64_t>(length_); }

 private:
  Result<void> nextChunk();

  Connection* connection_;
  Clock::time_point deadline_;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool done_ = false;
  uint64_t length_ = 0;
  uint64_t remaining_ = 0;  // in the body, or in the current chunk
};

}  // namespace halvo::httpserver
