// The server layer through real sockets: framing, limits, keep-alive, the
// admission hook, connections that wait without a worker, and the stop.
#include "httpserver/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "support/eventually.h"

namespace halvo::httpserver {
namespace {

using namespace std::chrono_literals;
using api::testing::ConnectTo;
using api::testing::ReadToClose;
using api::testing::SendRaw;
using api::testing::WriteAll;
using Clock = std::chrono::steady_clock;

constexpr size_t kBigAnswer = 2 << 20;

// Echoes what it was given; "/big" answers kBigAnswer bytes. "<method> <target> <body>", or the refusal.
// "/hold" waits until released; "/slow-body" reads its body in pieces.
class EchoHandler : public Handler {
 public:
  std::optional<Refusal> Admit(const Request& request) override {
    if (request.Header("X-Refuse")) return Refusal{403, "refused at the head"};
    return std::nullopt;
  }
  bool Trusted(const Request& request) override { return request.Header("X-Trusted").has_value(); }

  Response Serve(const Request& request, Body& body, Connection&) override {
    served_++;
    Response r;
    if (request.refusal) {
      r.status = request.refusal->status;
      r.body = request.refusal->message;
      return r;
    }
    if (request.target.starts_with("/big")) {
      r.body = std::string(kBigAnswer, 'x');
      return r;
    }
    if (request.target == "/hold") {
      std::unique_lock lock(mu_);
      held_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    auto all = body.ReadAll(1 << 20);
    if (!all) {
      r.status = 400;
      r.body = all.error().text();
      r.close = true;
      return r;
    }
    r.body = request.method + " " + request.target + " " + *all;
    return r;
  }

  // `released_` is not set back: later /hold requests pass straight through, and a second call, as
  // from TearDown, changes nothing.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Gives false if fewer than n requests have reached /hold within 10 seconds.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  int Served() const { return served_; }

 private:
  // Guards `released_` and `held_`; `served_` is atomic instead, so that a test can read it while
  // workers count.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  std::atomic<int> served_{0};
};

class ServerTest : public ::testing::Test {
 protected:
  // Tests change `limits_` before this call, because the server is given them here. Port 0 lets
  // the system pick a free port, which is read back into `port_`. Run blocks until the stop, so it
  // gets a thread of its own; launch::async makes it start now and not at the first wait.
  void Start() {
    auto listener = Listener::On("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    auto server = Server::New(std::move(*listener), handler_, limits_);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    port_ = server_->Port();
    running_ = std::async(std::launch::async, [this] { server_->Run(); });
  }

  // The order matters: a worker still in /hold is let go first, then the server is stopped, and
  // the wait makes sure Run has returned before the members go. After StopTime this is a second
  // Stop, which must work as well.
  void TearDown() override {
    if (!server_) return;
    handler_.Release();
    server_->Stop();
    running_.wait();
  }

  // How long Stop takes to make Run return.
  Clock::duration StopTime() {
    // Timed until Run has returned, not just until Stop has. If Run hangs, the wait gives up after
    // 10 seconds.
    auto started = Clock::now();
    server_->Stop();
    EXPECT_EQ(running_.wait_for(10s), std::future_status::ready);
    return Clock::now() - started;
  }

  static std::string Request(const std::string& head, const std::string& body = "") {
    return head + "\r\nHost: x\r\nConnection: close\r\n\r\n" + body;
  }

  ServerLimits limits_;
  // Declared before `server_` and so destroyed after it: the server works on this very object, as
  // a handler with a mutex cannot be copied.
  EchoHandler handler_;
  std::unique_ptr<Server> server_;
  std::future<void> running_;
  int port_ = 0;
};

TEST_F(ServerTest, FramingAndLimits) {
  limits_.maxBodyBytes = 100;
  limits_.bufferBodyBytes = 50;
  limits_.head.maxFields = 10;
  limits_.head.maxHeadBytes = 4096;
  Start();
  std::string tenFields, elevenFields;
  for (int i = 0; i < 10; ++i) tenFields += "X-" + std::to_string(i) + ": v\r\n";
  elevenFields = tenFields + "X-Last: v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"buffered body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 200, "POST /a hello"},
      {"streamed body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\nConnection: close\r\n\r\n" + std::string(60, 'b'), 200,
       "POST /a " + std::string(60, 'b')},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: x\r\n\r\n",
       200, "POST /c abcde"},
      {"too large by its length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nConnection: close\r\n\r\n", 413,
       "request body is larger than 100 bytes"},
      {"conflicting lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "invalid Content-Length"},
      {"both framings", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length"},
      {"unknown coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "unsupported Transfer-Encoding \"gzip\""},
      {"bad chunk size", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "invalid chunk size"},
      {"ten fields", "GET /f HTTP/1.1\r\nHost: x\r\n" + tenFields + "Connection: close\r\n\r\n", 431, "Request Header Fields Too Large\n"},
      {"eight fields, Host and close", "GET /f HTTP/1.1\r\nHost: x\r\n" + tenFields.substr(tenFields.find("X-2:")) + "Connection: close\r\n\r\n",
       200, "GET /f "},
      {"eleven fields", "GET /f HTTP/1.1\r\nHost: x\r\n" + elevenFields + "\r\n", 431, "Request Header Fields Too Large\n"},
      {"head too large", "GET /f HTTP/1.1\r\nHost: x\r\n" + std::string(60, 'a') + ": " + std::string(5000, 'b'), 431,
       "Request Header Fields Too Large\n"},
      {"refused at the head", "POST /a HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 5\r\n\r\nhello", 403, "refused at the head"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.request, 5s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ServerTest, ChunkedBodiesCanBeRefusedWithLengthRequired) {
  limits_.acceptChunked = false;
  Start();
  auto r = SendRaw(port_, "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 5s);
  EXPECT_EQ(r.status, 411);
  EXPECT_EQ(r.body, "a request body must be sent with a Content-Length");
}

// The refusal goes out while the client still holds back its body, and
// the server reads none of it: the client may stop after the head.
TEST_F(ServerTest, AdmitRefusesBeforeTheBodyIsSent) {
  // Both limits are 1048576, above the announced 1000000 bytes: the size is no ground for refusal,
  // and a server that buffered the body before asking Admit would wait for it here.
  limits_.maxBodyBytes = 1 << 20;
  limits_.bufferBodyBytes = 1 << 20;
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "POST /a HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n"));
  std::string got;
  EXPECT_TRUE(ReadToClose(fd, got, 5s)) << "the server must answer and close without the body";
  ::close(fd);
  EXPECT_EQ(api::testing::ParseResponse(got).status, 403);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequests) {
  limits_.bufferBodyBytes = 1024;
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(WriteAll(fd, "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(ReadToClose(fd, all, 5s));
  ::close(fd);
  EXPECT_NE(all.find("GET /1 "), std::string::npos) << all;
  EXPECT_NE(all.find("POST /2 ok"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /3 "), std::string::npos) << all;
  EXPECT_EQ(handler_.Served(), 3);
}

TEST_F(ServerTest, Expect100ContinueIsAnsweredBeforeTheBody) {
  limits_.bufferBodyBytes = 1024;
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "PUT /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"));
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  // The interim answer is 25 bytes and the buffer takes 63, so anything sent along with it would
  // show. The body goes out after this, so a server waiting for it first would leave both sides
  // waiting.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(WriteAll(fd, "abc"));
  std::string rest;
  EXPECT_TRUE(ReadToClose(fd, rest, 5s));
  ::close(fd);
  EXPECT_EQ(api::testing::ParseResponse(rest).body, "PUT /e abc");
}

TEST_F(ServerTest, HeadDeadlineAndIdleLimitCloseQuietConnections) {
  limits_.readHeaderTimeout = 300ms;
  limits_.idleTimeout = 300ms;
  Start();
  int dripping = ConnectTo(port_);
  int idle = ConnectTo(port_);
  ASSERT_GE(dripping, 0);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(WriteAll(idle, "GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto started = Clock::now();
  // A byte every 50 ms for 5 s at the most: the head deadline ends it long
  // before (a write fails once the server has closed the connection).
  bool closedByServer = false;
  std::string got;
  for (int i = 0; i < 100 && !closedByServer; ++i) {
    closedByServer = !WriteAll(dripping, "a") || ReadToClose(dripping, got, 50ms);
  }
  EXPECT_TRUE(closedByServer);
  EXPECT_LT(Clock::now() - started, 3s);
  std::string answer;
  EXPECT_TRUE(ReadToClose(idle, answer, 5s));  // the answer, then the idle limit
  EXPECT_NE(answer.find("GET /k"), std::string::npos);
  ::close(dripping);
  ::close(idle);
}

// With one worker, busy on a held request, waiting connections of every
// kind hold nothing: a request that is ready still only waits for the one
// worker, and the rest are served as soon as it is free.
TEST_F(ServerTest, WaitingConnectionsHoldNoWorker) {
  limits_.maxWorkers = 2;
  limits_.bufferBodyBytes = 1024;
  Start();
  std::vector<int> waiting;
  for (int i = 0; i < 30; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) ASSERT_TRUE(WriteAll(fd, "GET /partial HTTP/1.1\r\nHost: x\r\nX: "));
    if (i % 3 == 2) ASSERT_TRUE(WriteAll(fd, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    waiting.push_back(fd);
  }
  auto held = std::async(std::launch::async, [this] { return SendRaw(port_, Request("GET /hold HTTP/1.1"), 10s); });
  ASSERT_TRUE(handler_.WaitHeld(1));
  auto started = Clock::now();
  auto r = SendRaw(port_, Request("GET /ready HTTP/1.1"), 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(handler_.Served(), 2);  // the waiting ones reached no handler
  handler_.Release();
  EXPECT_EQ(held.get().status, 200);
  for (int fd : waiting) ::close(fd);
}

TEST_F(ServerTest, StopIsQuickWhateverClientsDo) {
  limits_.io.ioTimeout = 60s;
  limits_.readHeaderTimeout = 60s;
  limits_.idleTimeout = 60s;
  Start();
  std::vector<int> fds;
  auto open = [&](const std::string& send) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    if (!send.empty()) ASSERT_TRUE(WriteAll(fd, send));
    fds.push_back(fd);
  };
  open("");                                                         // idle
  open("GET /partial HTTP/1.1\r\nHost: x\r\n");                                // half a head
  open("POST /streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");  // a worker waits for its body
  open("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");                         // kept alive after its answer
  // A client that never reads a large answer: the worker's write blocks.
  int big = ConnectTo(port_);
  ASSERT_GE(big, 0);
  int small = 4096;
  ::setsockopt(big, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunked = "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string piece(512 * 1024, 'x');
  chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n0\r\n\r\n";
  std::atomic<bool> bigSent{false};
  std::thread writer([&] { bigSent = WriteAll(big, chunked); });
  fds.push_back(big);
  // The three requests with a whole head have reached a worker, and the
  // large body is read: its worker now writes an answer nobody reads.
  EXPECT_TRUE(halvo::testing::Eventually([&] { return handler_.Served() >= 3 && bigSent; }));
  EXPECT_LT(StopTime(), 2s);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  writer.join();
  for (int fd : fds) ::close(fd);
  // The listener is closed: new clients are refused, not left waiting.
  EXPECT_EQ(ConnectTo(port_), -1);
}

// A client on one end of a socket pair whose other end the server adopts,
// the server's end sending into a small buffer: what the client does not
// read stays with the server, not in the kernel.
int AdoptedClient(Server& server) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  int small = 64 * 1024;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  server.Adopt(pair[1]);
  return pair[0];
}

// Whether the other end of the socket pair is closed within `within`,
// told without reading.
bool HungUp(int fd, std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLHUP)) return true;
  }
  return false;
}

// Reads what comes within `within` (the client reads at last); the count,
// and whether the server closed.
std::pair<size_t, bool> Drain(int fd, std::chrono::milliseconds within) {
  std::string got;
  bool closed = ReadToClose(fd, got, within);
  return {got.size(), closed};
}

// Clients that never read their large answers hold no worker (one is all
// there is here), and what waits for them is bounded in all: past the
// bound the connection whose answer waits longest is closed.
TEST_F(ServerTest, AnswersNobodyReadsHoldNoWorkerAndAtMostTheBoundInAll) {
  limits_.maxWorkers = 1;
  limits_.maxUnsentBytes = 3 << 20;
  Start();
  std::vector<int> nonReaders;
  for (int i = 0; i < 3; ++i) {
    int fd = AdoptedClient(*server_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, "GET /big" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    nonReaders.push_back(fd);
    // In turn, so that which answer waits longest is known.
    ASSERT_TRUE(api::testing::WaitReadable(fd, 5s));
  }
  auto started = Clock::now();
  auto r = SendRaw(port_, Request("GET /ready HTTP/1.1"), 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - started, 1s);
  // Three answers of 2 MiB are past the 3 MiB bound twice: the first two
  // are closed in turn, the third goes out whole once its client reads.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto [bytes, closed] = Drain(nonReaders[i], 5s);
    EXPECT_TRUE(closed);
    if (i < 2) {
      EXPECT_LT(bytes, kBigAnswer);
    } else {
      EXPECT_GT(bytes, kBigAnswer);
    }
    ::close(nonReaders[i]);
  }
}

// The bound is on readers piling up: one answer larger than it alone (a
// server check's list of a million files) still goes out whole.
TEST_F(ServerTest, AnAnswerAlonePastTheBoundGoesOutWhole) {
  limits_.maxUnsentBytes = 1 << 20;
  Start();
  int fd = AdoptedClient(*server_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(api::testing::WaitReadable(fd, 5s));
  auto [bytes, closed] = Drain(fd, 5s);
  EXPECT_TRUE(closed);
  EXPECT_GT(bytes, kBigAnswer);
  ::close(fd);
}

TEST_F(ServerTest, AReaderThatTakesNothingIsClosedAtTheWriteDeadline) {
  limits_.io.ioTimeout = 300ms;
  Start();
  int fd = AdoptedClient(*server_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(api::testing::WaitReadable(fd, 5s));
  // The server ends it without the client reading a byte (the hang-up is
  // seen with the unread bytes still there); then only what the socket
  // held is there, and the end.
  auto started = Clock::now();
  EXPECT_TRUE(HungUp(fd, 5s));
  EXPECT_GE(Clock::now() - started, 200ms);
  auto [bytes, closed] = Drain(fd, 5s);
  EXPECT_TRUE(closed);
  EXPECT_LT(bytes, kBigAnswer);
  ::close(fd);
}

// At the connection limit a new connection takes the place of the oldest
// one that no trusted request came on; trusted ones stay.
TEST_F(ServerTest, AtTheLimitTheOldestUntrustedConnectionMakesRoom) {
  limits_.maxConnections = 6;
  limits_.idleTimeout = 60s;
  limits_.readHeaderTimeout = 60s;
  Start();
  auto request = [](const std::string& target, bool trusted) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + (trusted ? "X-Trusted: 1\r\n" : "") + "\r\n";
  };
  auto answered = [](int fd, const std::string& body) {
    std::string got;
    char buf[4096];
    auto deadline = Clock::now() + 5s;
    while (got.find(body) == std::string::npos && Clock::now() < deadline) {
      if (!api::testing::WaitReadable(fd, 100ms)) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(body) != std::string::npos;
  };
  std::vector<int> trusted, untrusted;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, request("/t" + std::to_string(i), true)));
    ASSERT_TRUE(answered(fd, "GET /t" + std::to_string(i)));
    trusted.push_back(fd);
  }
  // Ten more, one after another, where only three fit: each new one ends
  // the oldest untrusted one.
  for (int i = 0; i < 10; ++i) {
    int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, request("/u" + std::to_string(i), false)));
    ASSERT_TRUE(answered(fd, "GET /u" + std::to_string(i)));
    untrusted.push_back(fd);
  }
  for (size_t i = 0; i < untrusted.size(); ++i) {
    SCOPED_TRACE(i);
    std::string rest;
    const bool closed = ReadToClose(untrusted[i], rest, 200ms);
    EXPECT_EQ(closed, i < 7);  // the newest three stay
    ::close(untrusted[i]);
  }
  for (size_t i = 0; i < trusted.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WriteAll(trusted[i], request("/again" + std::to_string(i), false)));
    EXPECT_TRUE(answered(trusted[i], "GET /again" + std::to_string(i))) << "a trusted connection was dropped";
    ::close(trusted[i]);
  }
}

}  // namespace
}  // namespace halvo::httpserver
