// One accepted connection of the WebDAV endpoint: buffered reads, whole
// writes, request heads and bodies (Content-Length or chunked framing).
//
// Every wait on the socket also ends when the server's stop descriptor
// becomes readable, or after kIoTimeout without progress. Owned and used by
// one connection thread; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace halvo::device_sim {

struct DavRequest {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // The first value of header `lowerName`.
  std::optional<std::string> Header(std::string_view lowerName) const;
  bool Expects100Continue() const;
  bool WantsClose() const;
};

class DavConnection {
 public:
  static constexpr auto kIoTimeout = std::chrono::seconds(30);
  static constexpr size_t kMaxHead = 64 * 1024;

  // Takes ownership of `fd`; `stopFd` is borrowed.
  DavConnection(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  ~DavConnection();
  DavConnection(const DavConnection&) = delete;
  DavConnection& operator=(const DavConnection&) = delete;

  enum class HeadStatus { kRequest, kGone, kBad, kTooLarge };
  // Reads the next request head. kGone: the peer closed, went quiet or the
  // server stops, before a complete head; kBad and kTooLarge deserve an
  // answer (400, 431) and the end of the connection.
  HeadStatus ReadHead(DavRequest& request);

  // Up to `n` bytes; 0 when the peer closed. Errors on timeout, stop, failure.
  Result<size_t> Read(char* out, size_t n);
  // One line without its CRLF, at most `max` bytes.
  Result<std::string> ReadLine(size_t max);
  Result<void> Write(std::string_view data);
  // Blocks until the server stops.
  void WaitForStop();
  // Waits until `until`; false when the server stops first.
  bool PauseUntil(std::chrono::steady_clock::time_point until);
  bool Stopping() const;

 private:
  // Waits for `events` on the socket; an error on timeout or stop.
  Result<void> Await(short events);
  Result<size_t> Fill();

  int fd_;
  int stopFd_;
  std::string buffer_;
  size_t pos_ = 0;
};

// The body of one request, read through its framing. Reading the first
// byte answers an "Expect: 100-continue" first, so a request that is refused
// before its body is read never gets its body sent.
class DavBody {
 public:
  // An error (for a 400 or 501 answer) when the framing headers are invalid.
  static Result<DavBody> For(const DavRequest& request, DavConnection& connection);

  // 0 at the end of the body. An error when the peer stops early or the
  // chunked framing is broken.
  Result<size_t> Read(char* out, size_t n);
  Result<void> Discard();
  bool Complete() const { return done_; }
  // True when the body is known to be empty (Content-Length: 0 or none).
  bool Empty() const { return !chunked_ && remaining_ == 0; }
  // True when the client waits for 100 Continue that was not sent yet: the
  // body is not on its way and the connection cannot be reused.
  bool Withheld() const { return expectContinue_ && !continueSent_ && !done_; }

 private:
  DavBody(DavConnection& c) : connection_(&c) {}
  Result<void> NextChunk();

  DavConnection* connection_;
  bool chunked_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool done_ = false;
  uint64_t remaining_ = 0;  // in the body, or in the current chunk
};

}  // namespace halvo::device_sim
