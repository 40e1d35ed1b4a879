#include "httpserver/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errno_error.h"
#include "common/platform/socket_calls.h"
#include "httpserver/poll_timeout.h"

namespace halvo::httpserver {

namespace {

constexpr const char* kWouldBlock = "no data yet";
constexpr size_t kReceiveChunk = 64 * 1024;
constexpr size_t kKeptCapacity = 4096;

}  // namespace

Connection::Connection(UniqueFd fd, std::string remoteIP, const StopSignal& stop, IoLimits limits,
                       std::atomic<size_t>* openCount)
    : fd_(std::move(fd)), remoteIP_(std::move(remoteIP)), stop_(&stop), limits_(limits), openCount_(openCount) {}

Connection::~Connection() {
  fd_.reset();
  if (openCount_) openCount_->fetch_sub(1);
}

bool Connection::WouldBlock(const Error& e) { return e.text() == kWouldBlock; }

void Connection::Consume(size_t n) {
  pos_ += std::min(n, buffer_.size() - pos_);
  if (pos_ == buffer_.size()) {
    // Thousands of connections wait between requests: an emptied buffer
    // gives its memory back instead of keeping its largest size.
    if (buffer_.capacity() > kKeptCapacity) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    pos_ = 0;
  }
}

Result<size_t> Connection::ReceiveNow(size_t max) {
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // Received into the stack first, so that the buffer grows only by what
  // came, not by what might have.
  char chunk[kReceiveChunk];
  size_t want = std::min(max, sizeof chunk);
  ssize_t n;
  do {
    n = ::recv(fd_.get(), chunk, want, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(kWouldBlock);
    return ErrnoError("recv", errno);
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Result<size_t> Connection::DiscardNow() {
  char chunk[kReceiveChunk];
  ssize_t n;
  do {
    n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error(kWouldBlock);
    return ErrnoError("recv", errno);
  }
  return static_cast<size_t>(n);
}

Result<void> Connection::awaitReadable(Clock::time_point deadline) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_->Fd(), POLLIN, 0}};
  while (true) {
    auto now = Clock::now();
    auto until = std::min(deadline, now + limits_.ioTimeout);
    if (until <= now) return Error("timed out");
    int n = ::poll(fds, 2, PollMillis(until - now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (fds[1].revents) return Error("server stopping");
    if (n > 0) return Ok();
  }
}

Result<void> Connection::awaitWritable() {
  pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stop_->Fd(), POLLIN, 0}};
  int count = stop_->Fired() ? 1 : 2;
  while (true) {
    auto now = Clock::now();
    auto until = now + limits_.ioTimeout;
    if (stop_->Fired()) until = std::min(until, stop_->FiredAt() + limits_.writeGraceAfterStop);
    if (until <= now) return Error(stop_->Fired() ? "server stopping" : "timed out");
    int n = ::poll(fds, count, PollMillis(until - now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (fds[0].revents) return Ok();
    if (count == 2 && fds[1].revents) count = 1;  // from now on within the grace only
  }
}

Result<size_t> Connection::fill(Clock::time_point deadline) {
  while (true) {
    auto got = ReceiveNow(64 * 1024);
    if (got || !WouldBlock(got.error())) return got;
    auto ready = awaitReadable(deadline);
    if (!ready) return ready.error();
  }
}

Result<size_t> Connection::Read(char* out, size_t n, Clock::time_point deadline) {
  if (Pending().empty()) {
    auto filled = fill(deadline);
    if (!filled) return filled.error();
    if (*filled == 0) return size_t{0};
  }
  // Hands over what is buffered without waiting to fill `out`: with 10 bytes pending and n = 4 it
  // returns 4, and 6 stay for the next call.
  size_t take = std::min(n, Pending().size());
  std::memcpy(out, Pending().data(), take);
  Consume(take);
  return take;
}

Result<std::string> Connection::ReadLine(size_t max, Clock::time_point deadline) {
  while (true) {
    std::string_view pending = Pending();
    auto end = pending.find("\r\n");
    if (end != std::string_view::npos) {
      if (end > max) return Error("line too long");
      std::string line(pending.substr(0, end));
      Consume(end + 2);
      return line;
    }
    // Without a CRLF, max + 1 bytes can still be a full line and its CR. For max = 10, 11 bytes
    // wait for more and 12 are refused.
    if (pending.size() > max + 1) return Error("line too long");
    auto filled = fill(deadline);
    if (!filled) return filled.error();
    if (*filled == 0) return Error("connection closed by peer");
  }
}

Result<void> Connection::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = platform::SendNoSignal(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoError("send", errno);
      auto ready = awaitWritable();
      if (!ready) return ready.error();
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool Connection::WriteNow(std::string_view data) {
  ssize_t n;
  do {
    n = platform::SendNoSignal(fd_.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(data.size());
}

Result<size_t> Connection::SendNow(std::string_view data) {
  while (true) {
    ssize_t n = platform::SendNoSignal(fd_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return ErrnoError("send", errno);
  }
}

void Connection::WaitForStop() const {
  pollfd p{stop_->Fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool Connection::PauseUntil(Clock::time_point until) const {
  pollfd p{stop_->Fd(), POLLIN, 0};
  while (true) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    int n = ::poll(&p, 1, PollMillis(left));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace halvo::httpserver
