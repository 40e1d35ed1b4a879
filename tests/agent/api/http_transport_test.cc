// The transport's limits and lifecycle, through a real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "api_server_fixture.h"

namespace halvo::api::testing {
namespace {

using namespace std::chrono_literals;

class HTTPTransportTest : public APIServerFixture {
 protected:
  // Each line in `extraHeaders` must end in CRLF, because the blank line that ends the headers
  // follows it directly. No length is added for `body`, so a case can announce a size that differs
  // from what it sends.
  std::string StartRequest(const std::string& extraHeaders, const std::string& body) {
    return "POST /backup HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nAuthorization: " + std::string(kKey) +
           "\r\nContent-Type: application/json\r\n" + extraHeaders + "\r\n" + body;
  }
};

TEST_F(HTTPTransportTest, BodiesTheServerDoesNotTakeAreRefusedBeforeAnyHandler) {
  Start();
  // Kept to show at the end that no refused request changed the configuration.
  const std::string before = ConfigText();
  std::string folder = "{\"client_folder_path\":\"" + dir_.path() + "\",\"backup_folder_path\":\"/b\"}";
  std::string chunked = std::to_string(folder.size()) + "\r\n" + folder + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string message;
  };
  // 2097152 bytes is twice the 1048576 limit. The first case sends no body at all, so its 413 must
  // come from the header alone; the second sends the whole body and must still be able to read the
  // answer. "12x" shows that leading digits do not make a valid length. Without a length the bytes
  // after the headers are not taken as a body, so the complaint is about a missing one.
  const Case kCases[] = {
      {"announced too large", StartRequest("Content-Length: 2097152\r\n", ""), 413, "request body is larger than 1048576 bytes"},
      {"sent too large", StartRequest("Content-Length: 2097152\r\n", std::string(2097152, ' ')), 413,
       "request body is larger than 1048576 bytes"},
      {"chunked", StartRequest("Transfer-Encoding: chunked\r\n", chunked), 411,
       "a request body must be sent with a Content-Length"},
      {"compressed", StartRequest("Content-Encoding: gzip\r\nContent-Length: 4\r\n", "abcd"), 415,
       "Content-Encoding gzip is not accepted"},
      {"bad length", StartRequest("Content-Length: 12x\r\n", ""), 400, "invalid Content-Length"},
      {"conflicting lengths", StartRequest("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400, "invalid Content-Length"},
      {"no length means no body", StartRequest("", folder), 400, "request body has an error: value is required but missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Message(r), c.message);
  }
  EXPECT_EQ(ConfigText(), before);
  EXPECT_TRUE(backend_->Starts().empty());
  EXPECT_EQ(Call("GET", "/backup").status, 200);  // still serving
}

TEST_F(HTTPTransportTest, MalformedRequestsGetAMessage) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string message;
  };
  // None of these carries a key, yet none is answered with an authentication error: they fail
  // while the request itself is being read. An unknown method is a 400 here, and only the overlong
  // URI has a status of its own.
  const Case kCases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400, "Bad Request"},
      {"unknown method", "BREW /backup HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"header too long", "GET /backup HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 400, "Bad Request"},
      {"uri too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "URI Too Long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SendRaw(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Message(r), c.message);
  }
}

TEST_F(HTTPTransportTest, HeaderDeadlineIsATotalNotAPerReadLimit) {
  // A total limit of 300 ms runs out after about six bytes sent 50 ms apart, while a limit on each
  // read would be renewed by every byte. The whole text is 230 bytes, or about 11.5 s at that
  // pace, so the 10 s deadline ends the loop if the server never hangs up.
  config_.limits.readHeaderTimeout = 300ms;
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  // One byte every 50 ms never leaves a read waiting long, yet the headers
  // never end; the server must hang up on its own.
  std::string line = "GET /backup HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (size_t i = 0; i < line.size() && !closed && std::chrono::steady_clock::now() < deadline; ++i) {
    // The server may hang up between a read and the next write, so a failed write counts as closed
    // too.
    if (!WriteAll(fd, line.substr(i, 1))) {
      closed = true;
      break;
    }
    std::string got;
    // Does two jobs: it checks for the hang-up, and its 50 ms wait sets the pace of the bytes.
    closed = ReadToClose(fd, got, 50ms);
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(HTTPTransportTest, StalledClientsDoNotKeepOthersOut) {
  config_.limits.readHeaderTimeout = 300ms;
  config_.limits.maxWorkers = 2;
  Start();
  // Both serving threads get a client that never finishes its headers.
  int a = ConnectTo(port_);
  int b = ConnectTo(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(WriteAll(a, "GET /backup HTTP/1.1\r\n"));
  ASSERT_TRUE(WriteAll(b, "GET /backup HTTP/1.1\r\n"));
  auto r = Call("GET", "/backup");
  EXPECT_EQ(r.status, 200);
  std::string ignored;
  EXPECT_TRUE(ReadToClose(a, ignored, 10s));
  EXPECT_TRUE(ReadToClose(b, ignored, 10s));
  ::close(a);
  ::close(b);
}

TEST_F(HTTPTransportTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  std::string get = "GET /backup HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kKey) + "\r\n\r\n";
  // Two requests go out in one write, so the server must keep the bytes it has read beyond the
  // first request. The third request asks for the close that lets ReadToClose finish.
  ASSERT_TRUE(WriteAll(fd, get + get));
  ASSERT_TRUE(WriteAll(fd, "GET /backup HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + std::string(kKey) +
                               "\r\n\r\n"));
  std::string all;
  EXPECT_TRUE(ReadToClose(fd, all, 10s));
  ::close(fd);
  size_t answers = 0;
  // Stepping one past each match keeps the same status line from being found again.
  for (size_t pos = 0; (pos = all.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++answers;
  EXPECT_EQ(answers, 3u) << all;
}

TEST_F(HTTPTransportTest, ManyClientsAtOnce) {
  Start();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 40; ++i) {
    // launch::async gives each call its own thread; a deferred call would run only at get(), one
    // after another.
    calls.push_back(std::async(std::launch::async, [this] { return Call("GET", "/backup").status; }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
}

TEST_F(HTTPTransportTest, ShutdownEndsIdleConnectionsAtOnce) {
  config_.limits.idleTimeout = 60s;
  Start();
  int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "GET /backup HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kKey) + "\r\n\r\n"));
  std::string got;
  ReadToClose(fd, got, 500ms);  // the answer; the connection stays open
  ASSERT_NE(got.find("200 OK"), std::string::npos);
  // Well inside the 60 s idle limit: only the wake-up can make this pass.
  EXPECT_TRUE(service_.server->Shutdown(Context::Background().WithTimeout(20s)));
  EXPECT_TRUE(ReadToClose(fd, got, 1s));
  ::close(fd);
}

TEST_F(HTTPTransportTest, ShutdownWaitsForTheRequestInFlight) {
  Start();
  // Held before the request is sent, so the request cannot finish before Shutdown is called.
  backend_->HoldList(true);
  auto inFlight = std::async(std::launch::async, [this] { return Call("GET", "/backup"); });
  // Until GetBackups has been entered, Shutdown might find nothing in flight to wait for.
  ASSERT_TRUE(backend_->WaitListCalls(1, 10s));

  // Running out of time is reported as an error but does not cut the request off: it still gets
  // its 200 below, and a second Shutdown then succeeds.
  auto tooShort = service_.server->Shutdown(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().text(), "shutdown: context deadline exceeded");
  EXPECT_FALSE(service_.errors->TryTake());  // still serving the held request

  backend_->HoldList(false);
  auto answer = inFlight.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(service_.server->Shutdown(Context::Background().WithTimeout(20s)));
  // The outer result says whether anything arrived within 10 s; the inner one is how serving
  // ended, which must be without an error.
  auto result = service_.errors->Take(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// An agent started with an empty --port listens where the system chooses
// and says where in its address.
TEST_F(HTTPTransportTest, EmptyPortListensOnAFreePort) {
  service_ = startAPIServiceOverTCPIP("", config_);
  ASSERT_TRUE(service_.server);
  // Bypasses Start(), so the test stores the chosen port itself for Call to use.
  port_ = service_.server->Port();
  EXPECT_GT(port_, 0);
  EXPECT_TRUE(service_.server->Addr().ends_with(":" + std::to_string(port_))) << service_.server->Addr();
  EXPECT_EQ(Call("GET", "/backup").status, 200);
}

TEST_F(HTTPTransportTest, BadPortIsAListenError) {
  auto svc = startAPIServiceOverTCPIP("http", config_);
  EXPECT_FALSE(svc.server);
  // The failure is already waiting when the function returns, so TryTake is enough. Below, `err`
  // says that something was taken and `!*err` that it is an error.
  auto err = svc.errors->TryTake();
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(err->error().text(), "listen tcp: address http: invalid port");
}

}  // namespace
}  // namespace halvo::api::testing
