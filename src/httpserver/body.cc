#include "httpserver/body.h"

#include <charconv>

namespace halvo::httpserver {

std::variant<Framing, Refusal> FramingOf(const Request& request) {
  Framing framing;
  auto encodings = request.headers.Values("Transfer-Encoding");
  auto lengths = request.headers.Values("Content-Length");
  if (!encodings.empty()) {
    if (!lengths.empty()) return Refusal{400, "both Transfer-Encoding and Content-Length"};
    if (encodings.size() != 1 || !EqualFold(encodings[0], "chunked")) {
      return Refusal{501, "unsupported Transfer-Encoding \"" + encodings[0] + "\""};
    }
    framing.chunked = true;
    return framing;
  }
  if (lengths.empty()) return framing;
  const std::string& first = lengths[0];
  bool valid = !first.empty() && first.size() <= 19 && first.find_first_not_of("0123456789") == std::string::npos;
  for (const auto& l : lengths) valid = valid && l == first;
  if (!valid) return Refusal{400, "invalid Content-Length"};
  std::from_chars(first.data(), first.data() + first.size(), framing.length);
  return framing;
}

Body::Body(const Request& request, Framing framing, Connection& connection, Clock::time_point deadline,
           bool continueSent, bool unread)
    : connection_(&connection), deadline_(deadline) {
  // Marked done, so Read returns 0 without touching the connection.
  if (unread) {
    done_ = true;
    return;
  }
  expectContinue_ = request.Expects100Continue();
  continueSent_ = continueSent;
  chunked_ = framing.chunked;
  length_ = framing.length;
  remaining_ = chunked_ ? 0 : length_;
  done_ = !chunked_ && remaining_ == 0;
}

Result<void> Body::nextChunk() {
  auto line = connection_->ReadLine(1024, deadline_);
  if (!line) return line.error();
  std::string size = line->substr(0, line->find(';'));
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
  // "1A;x=y" leaves "1A", which is 26 bytes. Fifteen hex digits cannot overflow 64 bits.
  if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return Error("invalid chunk size");
  }
  std::from_chars(size.data(), size.data() + size.size(), remaining_, 16);
  if (remaining_ > 0) return Ok();
  // The last chunk: skip trailer fields up to the empty line.
  for (int fields = 0;; ++fields) {
    auto trailer = connection_->ReadLine(8192, deadline_);
    if (!trailer) return trailer.error();
    if (trailer->empty()) break;
    if (fields > 100) return Error("too many trailer fields");
  }
  done_ = true;
  return Ok();
}

// Pass `n` above 0, because a read of 0 bytes counts as a closed connection.
Result<size_t> Body::Read(char* out, size_t n) {
  if (done_) return size_t{0};
  // Sent on the first read only, so a body nobody reads is never asked for.
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    auto sent = connection_->Write("HTTP/1.1 100 Continue\r\n\r\n");
    if (!sent) return sent.error();
  }
  if (chunked_ && remaining_ == 0) {
    auto next = nextChunk();
    if (!next) return next.error();
    if (done_) return size_t{0};
  }
  // Capped at `remaining_` so as not to consume bytes beyond this body or chunk.
  auto got = connection_->Read(out, static_cast<size_t>(std::min<uint64_t>(n, remaining_)), deadline_);
  if (!got) return got.error();
  if (*got == 0) return Error("body ended early: connection closed by peer");
  remaining_ -= *got;
  if (remaining_ == 0) {
    if (chunked_) {
      // The line break after the chunk data must be consumed before the next size line.
      auto crlf = connection_->ReadLine(0, deadline_);
      if (!crlf) return crlf.error().Wrap("chunk end");
    } else {
      done_ = true;
    }
  }
  return *got;
}

Result<std::string> Body::ReadAll(size_t max) {
  std::string out;
  // A declared length above `max` reserves nothing.
  if (!chunked_ && length_ <= max) out.reserve(static_cast<size_t>(remaining_));
  char buf[64 * 1024];
  while (true) {
    auto got = Read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return out;
    if (out.size() + *got > max) return Error("request body is larger than " + std::to_string(max) + " bytes");
    out.append(buf, *got);
  }
}

// Reads to the end, leaving the connection positioned after this body.
Result<void> Body::Discard() {
  char sink[64 * 1024];
  while (true) {
    auto got = Read(sink, sizeof sink);
    if (!got) return got.error();
    if (*got == 0) return Ok();
  }
}

}  // namespace halvo::httpserver
