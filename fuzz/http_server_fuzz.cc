// The HTTP server layer on bytes from a peer: the head scanner and parser,
// the body framing (Content-Length and chunked, Expect: 100-continue,
// pipelined requests) and the answers, through a real server over one end
// of a socket pair. The input is what the peer sends; it then closes its
// sending side and reads until the server closes.
//
// Input: byte 0 picks how the bytes go out (bit 0: in pieces of (byte 0 >>
// 1) + 1 bytes, else at once); the rest is sent.
//
// Beyond not crashing: scanning the head a byte at a time and all at once
// decide alike; the server always ends the connection once the peer has
// sent everything; everything it writes is a sequence of whole answers,
// each a status line with a known status, fields, and as many body bytes
// as its Content-Length says (none for HEAD).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "httpserver/head_parser.h"
#include "httpserver/server.h"

namespace {

using halvo::fuzz::Check;
namespace http = halvo::httpserver;
using namespace std::chrono_literals;

// Echoes the body's length and its first bytes; "/refuse" is refused at
// the head, "/close" ends the connection after answering.
class EchoHandler final : public http::Handler {
 public:
  std::optional<http::Refusal> Admit(const http::Request& r) override {
    if (r.target.starts_with("/refuse")) return http::Refusal{403, "refused"};
    return std::nullopt;
  }
  http::Response Serve(const http::Request& r, http::Body& body, http::Connection&) override {
    http::Response out = answer(r, body);
    // An answer to HEAD says how long a body it does not carry is.
    if (r.method == "HEAD") out.headers.Add("X-Body", "none");
    return out;
  }

 private:
  static http::Response answer(const http::Request& r, http::Body& body) {
    http::Response out;
    if (r.refusal) {
      out.status = r.refusal->status;
      out.body = r.refusal->message;
      return out;
    }
    auto all = body.ReadAll(64 * 1024);
    if (!all) {
      out.status = 400;
      out.body = all.error().text();
      out.close = true;
      return out;
    }
    out.body = r.method + " " + std::to_string(all->size()) + " " + all->substr(0, 16);
    out.close = r.target.starts_with("/close");
    return out;
  }
};

http::ServerLimits Limits() {
  http::ServerLimits l;
  l.head.maxHeadBytes = 4096;
  l.head.maxFields = 20;
  l.head.maxLineBytes = 1024;
  l.maxBodyBytes = 32 * 1024;
  l.bufferBodyBytes = 512;
  l.maxWorkers = 2;
  l.readHeaderTimeout = 2s;
  l.readBodyTimeout = 2s;
  l.idleTimeout = 2s;
  l.io.ioTimeout = 2s;
  return l;
}

struct Running {
  EchoHandler handler;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

Running& TheServer() {
  static Running* running = [] {
    auto* r = new Running;
    auto listener = http::Listener::On("127.0.0.1", 0);
    Check(listener.has_value(), "listen on loopback");
    auto server = http::Server::New(std::move(*listener), r->handler, Limits());
    Check(server.has_value(), "make the server");
    r->server = std::move(*server);
    r->thread = std::thread([r] { r->server->Run(); });
    return r;
  }();
  return *running;
}

bool KnownStatus(int s) {
  for (int k : {100, 200, 400, 403, 411, 413, 414, 431, 500, 501}) {
    if (s == k) return true;
  }
  return false;
}

// Checks that `out` is whole answers, one after the other.
void CheckAnswers(std::string_view out) {
  while (!out.empty()) {
    auto end = out.find("\r\n\r\n");
    Check(end != std::string_view::npos, "an answer's head ends", out.substr(0, 200));
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    Check(head.starts_with("HTTP/1.1 ") && head.size() > 12, "a status line", head);
    int status = 0;
    std::from_chars(head.data() + 9, head.data() + 12, status);
    Check(KnownStatus(status), "a known status", head);
    if (status == 100) continue;
    auto at = head.find("\r\nContent-Length: ");
    Check(at != std::string_view::npos, "a Content-Length", head);
    uint64_t length = 0;
    auto digits = head.substr(at + 18);
    std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (head.find("\r\nX-Body: none\r\n") != std::string_view::npos) continue;
    Check(out.size() >= length, "the whole body", head);
    out.remove_prefix(length);
  }
}

// The scanner may meet a head in any pieces: a byte at a time it decides
// as it does on the whole.
void CheckScanner(std::string_view bytes) {
  http::HeadLimits limits = Limits().head;
  http::HeadScanner whole(limits), piecewise(limits);
  auto all = whole.Scan(bytes);
  auto step = http::HeadScanner::State::kMore;
  for (size_t n = 1; n <= bytes.size() && step == http::HeadScanner::State::kMore; ++n) {
    step = piecewise.Scan(bytes.substr(0, n));
  }
  Check(all == step, "scanning in pieces decides as scanning the whole");
  if (all == http::HeadScanner::State::kComplete) {
    Check(whole.HeadBytes() == piecewise.HeadBytes(), "the same head length");
    (void)http::ParseHead(bytes.substr(0, whole.HeadBytes()), limits);
  } else if (all == http::HeadScanner::State::kRefused) {
    Check(whole.RefusalStatus() == piecewise.RefusalStatus(), "the same refusal");
  }
}

void SendAll(int fd, std::string_view data, size_t piece) {
  while (!data.empty()) {
    size_t n = std::min(piece, data.size());
    ssize_t sent = ::send(fd, data.data(), n, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close before it took everything
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  const uint8_t how = in.Byte();
  const std::string_view bytes = in.Rest();
  CheckScanner(bytes.substr(0, 8192));

  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  TheServer().server->Adopt(pair[1]);
  const size_t piece = (how & 1) ? (how >> 1) + 1 : bytes.size() + 1;
  std::string out;
  // Sending and reading side by side: answers may fill the socket's buffer
  // before the input is all sent.
  std::thread sender([&] {
    SendAll(pair[0], bytes, piece);
    ::shutdown(pair[0], SHUT_WR);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool closed = false;
  char buf[16384];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pair[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::shutdown(pair[0], SHUT_RDWR);
  sender.join();
  ::close(pair[0]);
  Check(closed, "the server ends the connection once the peer has sent everything", out.substr(0, 200));
  CheckAnswers(out);
  return 0;
}
