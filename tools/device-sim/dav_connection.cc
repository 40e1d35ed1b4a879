/*
 * Reads HTTP requests from a socket and writes bytes back, with each blocking socket wait also
 * watching the stop descriptor. Received bytes collect in buffer_, and pos_ marks how far they
 * have been consumed; heads, lines and raw reads all draw on that pair. ReadHead must run first
 * and leaves pos_ at the first body byte. DavBody then takes the body from the same connection,
 * and must reach its end before the next ReadHead, or leftover body bytes would be parsed as a
 * request.
 */
#include "dav_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvo::device_sim {

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would give where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The range test runs first, so a NUL byte never reaches strchr, which would match it against
    // the string's terminator.
    if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DavRequest::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

bool DavRequest::Expects100Continue() const {
  auto expect = Header("expect");
  return expect && Lower(*expect) == "100-continue";
}

bool DavRequest::WantsClose() const {
  auto connection = Header("connection");
  std::string value = connection ? Lower(*connection) : "";
  // HTTP/1.0 connections close unless keep-alive is asked for; HTTP/1.1 ones stay open unless
  // close is.
  if (version == "HTTP/1.0") return value.find("keep-alive") == std::string::npos;
  return value.find("close") != std::string::npos;
}

DavConnection::~DavConnection() { ::close(fd_); }

// A zero timeout makes this a plain check that does not block. The descriptor is polled but not
// read, so it stays readable for later waits.
bool DavConnection::Stopping() const {
  pollfd p{stopFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void DavConnection::WaitForStop() {
  pollfd p{stopFd_, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool DavConnection::PauseUntil(std::chrono::steady_clock::time_point until) {
  pollfd p{stopFd_, POLLIN, 0};
  while (true) {
    // Rounds up, because 0.4 ms left would otherwise become 0 and end the pause early. The
    // remainder is recomputed on each pass, so an interrupted poll does not lengthen the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

Result<void> DavConnection::Await(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
  const int timeoutMs = static_cast<int>(std::chrono::milliseconds(kIoTimeout).count());
  while (true) {
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    if (n == 0) return Error("timed out");
    // Stop is tested before the socket, so it wins even when data is ready. Hang-ups and socket
    // errors also wake poll and count as ready here; the recv or send that follows reports them.
    if (fds[1].revents) return Error("server stopping");
    return Ok();
  }
}

// Appends one recv's worth of bytes and returns the count, 0 when the peer closed. Consumed bytes
// are dropped first, which shifts the buffer: offsets and views into buffer_ taken before the call
// are invalid after it.
Result<size_t> DavConnection::Fill() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  auto ready = Await(POLLIN);
  if (!ready) return ready.error();
  char chunk[64 * 1024];
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("recv: ") + std::strerror(errno));
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

Result<size_t> DavConnection::Read(char* out, size_t n) {
  // Waits only when nothing is buffered, so a call may return fewer than `n` bytes.
  if (pos_ == buffer_.size()) {
    auto filled = Fill();
    if (!filled) return filled.error();
    if (*filled == 0) return size_t{0};
  }
  size_t take = std::min(n, buffer_.size() - pos_);
  std::memcpy(out, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

Result<std::string> DavConnection::ReadLine(size_t max) {
  while (true) {
    auto end = buffer_.find("\r\n", pos_);
    if (end != std::string::npos) {
      if (end - pos_ > max) return Error("line too long");
      std::string line = buffer_.substr(pos_, end - pos_);
      pos_ = end + 2;
      return line;
    }
    // The extra byte allows for a CR whose LF has not arrived. With a `max` of 0, a lone CR still
    // waits for more, while two bytes that are not CRLF fail.
    if (buffer_.size() - pos_ > max + 1) return Error("line too long");
    auto filled = Fill();
    if (!filled) return filled.error();
    if (*filled == 0) return Error("connection closed by peer");
  }
}

Result<void> DavConnection::Write(std::string_view data) {
  while (!data.empty()) {
    auto ready = Await(POLLOUT);
    if (!ready) return ready.error();
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("send: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

DavConnection::HeadStatus DavConnection::ReadHead(DavRequest& request) {
  size_t end;
  // Searches again from pos_ on each pass, because Fill moves the unread bytes to the front.
  while ((end = buffer_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (buffer_.size() - pos_ > kMaxHead) return HeadStatus::kTooLarge;
    // Blank lines before a request are allowed between requests.
    while (buffer_.compare(pos_, 2, "\r\n") == 0) pos_ += 2;
    auto filled = Fill();
    if (!filled || *filled == 0) return HeadStatus::kGone;
  }
  if (end - pos_ > kMaxHead) return HeadStatus::kTooLarge;
  // A view into buffer_, so nothing may call Fill until parsing ends. The request receives copies
  // and outlives the buffer's content.
  std::string_view head(buffer_.data() + pos_, end - pos_);
  // Bytes after the blank line stay buffered, where the body or a following request picks them up.
  pos_ = end + 4;

  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return HeadStatus::kBad;
  request = DavRequest{};
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  // The line is cut at its first and last space, so "GET /a b HTTP/1.1" gives the target "/a b"
  // and is refused here.
  if (!IsToken(request.method) || request.target.empty() || request.target.find(' ') != std::string::npos) {
    return HeadStatus::kBad;
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return HeadStatus::kBad;

  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto next = rest.find("\r\n");
    std::string_view field = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    auto colon = field.find(':');
    // The token test also refuses a space before the colon, as in "Host : x", and continuation
    // lines that start with a blank.
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) return HeadStatus::kBad;
    request.headers.emplace_back(Lower(std::string(field.substr(0, colon))), Trim(field.substr(colon + 1)));
  }
  return HeadStatus::kRequest;
}

Result<DavBody> DavBody::For(const DavRequest& request, DavConnection& connection) {
  DavBody body(connection);
  body.expectContinue_ = request.Expects100Continue() && request.version == "HTTP/1.1";
  auto encoding = request.Header("transfer-encoding");
  auto length = request.Header("content-length");
  if (encoding) {
    // With both headers the end of the body would be ambiguous, and so would the start of the next
    // request.
    if (length) return Error("both Transfer-Encoding and Content-Length");
    if (Lower(*encoding) != "chunked") return Error("unsupported Transfer-Encoding \"" + *encoding + "\"");
    body.chunked_ = true;
    return body;
  }
  if (length) {
    // Nineteen digits is the longest length that always fits 64 bits, so stoull cannot throw.
    if (length->empty() || length->size() > 19 || length->find_first_not_of("0123456789") != std::string::npos) {
      return Error("invalid Content-Length \"" + *length + "\"");
    }
    body.remaining_ = std::stoull(*length);
  }
  // Neither header, or a length of 0, means the body is already finished. Chunked bodies returned
  // above, since their end shows only when read.
  body.done_ = body.remaining_ == 0;
  return body;
}

Result<void> DavBody::NextChunk() {
  auto line = connection_->ReadLine(1024);
  if (!line) return line.error();
  // Drops chunk extensions: "1a;x=y" leaves "1a", a chunk of 26 bytes. Fifteen hex digits stay
  // below 2^60, so the conversion cannot overflow.
  std::string size = line->substr(0, line->find(';'));
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
  if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return Error("invalid chunk size \"" + *line + "\"");
  }
  remaining_ = std::stoull(size, nullptr, 16);
  if (remaining_ > 0) return Ok();
  // The last chunk: skip trailer fields up to the empty line.
  for (int fields = 0;; ++fields) {
    auto trailer = connection_->ReadLine(8192);
    if (!trailer) return trailer.error();
    if (trailer->empty()) break;
    if (fields > 100) return Error("too many trailer fields");
  }
  done_ = true;
  return Ok();
}

// Returns bytes from at most one chunk per call. `n` must be above zero, because a read of 0 bytes
// before the end is taken as the peer closing.
Result<size_t> DavBody::Read(char* out, size_t n) {
  if (done_) return size_t{0};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    auto sent = connection_->Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) return sent.error();
  }
  if (chunked_ && remaining_ == 0) {
    auto next = NextChunk();
    if (!next) return next.error();
    if (done_) return size_t{0};
  }
  // Capped at remaining_, so the read never takes chunk framing or the next request as body data.
  auto got = connection_->Read(out, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
  if (!got) return got.error();
  if (*got == 0) return Error("body ended early: connection closed by peer");
  remaining_ -= *got;
  if (remaining_ == 0) {
    if (chunked_) {
      // Consumes the CRLF after the chunk's data; a limit of 0 makes anything else there an error.
      // done_ stays false until the zero-size chunk has been read.
      auto crlf = connection_->ReadLine(0);
      if (!crlf) return crlf.error().Wrap("chunk end");
    } else {
      done_ = true;
    }
  }
  return *got;
}

// Reads through Read, so it also sends a pending 100 Continue, and on success leaves the
// connection at the next request.
Result<void> DavBody::Discard() {
  char sink[64 * 1024];
  while (true) {
    auto got = Read(sink, sizeof sink);
    if (!got) return got.error();
    if (*got == 0) return Ok();
  }
}

}  // namespace halvo::device_sim
