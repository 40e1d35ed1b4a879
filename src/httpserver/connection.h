// One accepted connection: the socket (non-blocking), the bytes received
// and not yet used, and waits that end at a deadline or when the server
// stops.
//
// A connection belongs to one thread at a time: the server's poller while
// it waits for a request, then the worker that serves the request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "httpserver/stop_signal.h"

namespace halvo::httpserver {

struct IoLimits {
  // Each wait for the peer to send or to take data, while a handler reads
  // a body or the answer goes out.
  std::chrono::milliseconds ioTimeout{30000};
  // How long writes may go on once the server stops: answers in flight
  // still get out to a reading peer, a peer that reads nothing cannot hold
  // the stop.
  std::chrono::milliseconds writeGraceAfterStop{1000};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Owns `fd`; `stop` (and `openCount`, decremented when the
  // connection closes) must outlive the connection.
  Connection(UniqueFd fd, std::string remoteIP, const StopSignal& stop, IoLimits limits,
             std::atomic<size_t>* openCount = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return fd_.get(); }
  const std::string& RemoteIP() const { return remoteIP_; }

  // Bytes received and not yet consumed.
  std::string_view Pending() const { return std::string_view(buffer_).substr(pos_); }
  void Consume(size_t n);
  // One recv of at most `max` bytes into the buffer, without waiting: the
  // count, 0 when the peer closed, an error with EAGAIN's text when nothing
  // is there yet.
  Result<size_t> ReceiveNow(size_t max);
  // The same, but what arrives is dropped, never buffered.
  Result<size_t> DiscardNow();
  static bool WouldBlock(const Error& e);

  // Up to `n` bytes; 0 when the peer closed. An error on timeout, on stop
  // or failure; a `deadline` shortens the wait.
  Result<size_t> Read(char* out, size_t n, Clock::time_point deadline = Clock::time_point::max());
  // One line without its CRLF, at most `max` bytes.
  Result<std::string> ReadLine(size_t max, Clock::time_point deadline = Clock::time_point::max());
  Result<void> Write(std::string_view data);
  // Sends what the socket takes now; false when the peer is gone or did
  // not take it all.
  bool WriteNow(std::string_view data);
  // Sends what the socket takes now, without waiting: the count (0 when it
  // takes nothing yet), or an error when the peer is gone.
  Result<size_t> SendNow(std::string_view data);

  // Blocks until the server stops.
  void WaitForStop() const;
  // Waits until `until`; false when the server stops first.
  bool PauseUntil(Clock::time_point until) const;
  bool Stopping() const { return stop_->Fired(); }

  // Requests served on this connection so far.
  size_t served = 0;
  // Its place in the order of accepts (older connections have lower ones).
  uint64_t order = 0;
  // A request on it showed the caller's credentials: the server keeps it
  // when it must drop connections to take new ones.
  bool trusted = false;

 private:
  Result<void> awaitReadable(Clock::time_point deadline);
  Result<void> awaitWritable();
  Result<size_t> fill(Clock::time_point deadline);

  UniqueFd fd_;
  std::string remoteIP_;
  const StopSignal* stop_;
  IoLimits limits_;
  std::atomic<size_t>* openCount_;
  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace halvo::httpserver
