/*
 * Runs the libcurl sender against servers on the local machine: a recording one for ordinary
 * exchanges, and others that write fixed bytes, stay silent or send without end. A request goes in
 * by reference and comes back as an answer or an error. An HTTP status such as 503 is an answer;
 * errors are for transfers that fail, pass a size limit or lose their context. The later tests
 * turn to connection reuse and to calls from many threads on one sender.
 */
#include "apiclient/curl_doer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/gzip.h"
#include "loopback/raw_peers.h"
#include "fakes/recording_server.h"

namespace halvo::apiclient {
namespace {

using namespace std::chrono_literals;
using testing::CannedServer;
using testing::HangingServer;
using testing::RecordingServer;

// The tests keep the result in a variable because Do takes the request by reference and may change
// it: the body is empty after an answered call.
HttpRequest Request(const std::string& method, const std::string& url, std::string body = {},
                    Context ctx = Context::Background()) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.ctx = std::move(ctx);
  return req;
}

// The call succeeds although the server says 503, so callers have to look at the status code
// themselves. Header names are found whatever their case.
TEST(CurlDoerTest, ReturnsStatusHeadersAndBody) {
  RecordingServer server;
  server.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("X-Device", "d1");
    res.set_content(R"({"message":"busy"})", "application/json");
  });
  CurlDoer doer;
  auto req = Request("GET", server.URL() + "/x");
  auto resp = doer.Do(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->statusCode, 503);
  EXPECT_EQ(resp->status, "503 Service Unavailable");
  EXPECT_EQ(resp->Header("x-device"), "d1");
  EXPECT_EQ(resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, R"({"message":"busy"})");
}

// The server sends these bytes as they stand, which allows status lines a regular server would not
// write. A missing reason phrase is filled in from the code, the server's own is kept, and a code
// without a known phrase leaves just the number: "599".
TEST(CurlDoerTest, StatusLineAsTheServerWroteIt) {
  struct Case {
    const char* name;
    std::string statusLine;
    int wantCode;
    std::string wantStatus;
  };
  const Case kCases[] = {
      {"no reason phrase", "HTTP/1.1 503", 503, "503 Service Unavailable"},
      {"no reason phrase, trailing blank", "HTTP/1.1 404 ", 404, "404 Not Found"},
      {"own reason phrase", "HTTP/1.1 200 Fine", 200, "200 Fine"},
      {"unknown code", "HTTP/1.1 599", 599, "599"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    CurlDoer doer;
    auto req = Request("GET", server.URL() + "/");
    auto resp = doer.Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->statusCode, c.wantCode);
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, "ok");
  }
}

TEST(CurlDoerTest, SendsMethodBodyAndOnlyTheGivenContentType) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string contentType;
  };
  const Case kCases[] = {
      {"GET", "GET", "", ""},
      {"POST with JSON", "POST", R"({"a":1})", "application/json"},
      {"POST without body", "POST", "", ""},
      {"PUT without body", "PUT", "", ""},
      {"PUT with body", "PUT", R"({"token":"t"})", "application/json"},
      {"DELETE", "DELETE", "", ""},
  };
  RecordingServer server;
  // One sender serves all cases in turn, so a method, body or header left over from one call would
  // show up in the next.
  CurlDoer doer;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Request(c.method, server.URL() + "/op");
    req.body = c.body;
    if (!c.contentType.empty()) req.SetHeader("Content-Type", c.contentType);
    req.SetHeader("Authorization", "secret");
    auto resp = doer.Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto got = server.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Type"), c.contentType);
    // An absent header reads as an empty text in the line above, so its absence is checked
    // separately. By itself libcurl gives a POST body a form content type.
    EXPECT_EQ(got.HasHeader("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(got.Header("Authorization"), "secret");
    // libcurl can add this header on its own and then hold the body back until the server answers
    // it.
    EXPECT_FALSE(got.HasHeader("Expect"));
  }
}

TEST(CurlDoerTest, CompressedAnswersArriveDecoded) {
  RecordingServer server;
  std::string big = "[" + std::string(20000, ' ') + "]";
  server.Answer(200, "application/json", big);
  CurlDoer doer;
  auto req = Request("GET", server.URL() + "/");
  auto resp = doer.Do(req);
  ASSERT_TRUE(resp) << resp.error().text();
  // The answer keeps its header saying that it was compressed, although the body is already
  // decoded. Callers must not decode it again.
  EXPECT_NE(resp->Header("Content-Encoding").value_or(""), "");
  EXPECT_EQ(resp->body, big);
}

// A server check sends and gets back a hundred megabytes: the request body
// arrives whole and is let go once answered, and an answer of announced
// length is read into one allocation of that length.
TEST(CurlDoerTest, BigBodiesGoOutWholeAndComeBackInOneAllocation) {
  RecordingServer server;
  std::string answer(600000, 'a');
  server.Answer(200, "application/octet-stream", answer);
  std::string body;
  // The body is a run of counting numbers of just over 3 MiB, so a lost, repeated or misplaced
  // piece changes it; a single repeated letter would hide that.
  for (int i = 0; body.size() < (3 << 20); ++i) body += std::to_string(i) + ",";
  CurlDoer doer;
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto req = Request(method, server.URL() + "/check", body);
    // Asks for an uncompressed answer: only then is the announced length also the length of the
    // body handed back.
    req.SetHeader("Accept-Encoding", "identity");
    auto resp = doer.Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
    EXPECT_TRUE(server.Last().body == body);
    EXPECT_TRUE(req.body.empty());
    EXPECT_TRUE(resp->body == answer);
    // A string that had grown piece by piece would normally end up with room to spare; equal
    // capacity and size show that the space was taken once.
    EXPECT_EQ(resp->body.capacity(), answer.size());
  }
}

TEST(CurlDoerTest, AnswerAboveTheLimitIsAnError) {
  RecordingServer server;
  server.Answer(200, "application/octet-stream", std::string(4096, 'x'));
  // The limit is the sender's own here, given at construction: 4096 bytes meet a limit of 1024.
  CurlDoer doer(1024);
  auto req = Request("GET", server.URL() + "/big");
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("answer body larger than 1024 bytes"), std::string::npos) << resp.error().text();
}

// A small gzip answer that decodes to far more than the call takes: the
// transfer stops at the call's limit, long before the end of the bomb.
TEST(CurlDoerTest, CompressedAnswerPastTheCallsLimitStopsAtTheLimit) {
  auto bomb = GzipBytes(std::string(64 << 20, 'a'), kGzipBestLevel);
  ASSERT_TRUE(bomb) << bomb.error().text();
  // The compressed answer has to stay below the 1 MiB limit set further down. Then neither its
  // announced length nor the bytes on the wire can reach the limit, only the count of decoded
  // bytes can.
  ASSERT_LT(bomb->size(), 256u << 10);
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                      "Content-Length: " + std::to_string(bomb->size()) + "\r\n\r\n" + *bomb);
  CurlDoer doer;
  auto req = Request("GET", server.URL() + "/");
  req.maxAnswerBytes = 1 << 20;
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "Get \"" + server.URL() + "/\": answer body larger than 1048576 bytes");

  // The sender's own limit still holds below a call's larger one.
  CurlDoer small(4096);
  auto wide = Request("GET", server.URL() + "/");
  wide.maxAnswerBytes = 1 << 20;
  // The smaller of the two limits holds: 4096 from the sender, not 1048576 from the request.
  auto refused = small.Do(wide);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("answer body larger than 4096 bytes"), std::string::npos);
}

TEST(CurlDoerTest, NeverEndingAnswerStopsAtTheCallsLimit) {
  testing::EndlessServer server;
  CurlDoer doer;
  auto req = Request("GET", server.URL() + "/");
  req.maxAnswerBytes = 1 << 20;
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("answer body larger than 1048576 bytes"), std::string::npos)
      << resp.error().text();
  // The server may have handed over more than the 1 MiB that was accepted, since data waits in
  // socket buffers. 64 MiB leaves ample room for that and still tells a stopped transfer from one
  // that runs on.
  EXPECT_LT(server.Sent(), size_t{64} << 20) << "the transfer went on past the limit";
}

// The URL and the reason phrase are the peer's to make long; an error quotes
// at most a bounded part of either.
TEST(CurlDoerTest, ErrorTextsQuoteLongURLsCutShort) {
  int port;
  {
    RecordingServer gone;  // a port that was just free and is closed again
    port = gone.Port();
  }
  const std::string path(100000, 'p');
  CurlDoer doer;
  auto req = Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/" + path);
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_LT(resp.error().text().size(), 1024u) << resp.error().text().substr(0, 200);
  // The cut text still gives the full length. With a five-digit port the address is 17 + 5 + 1 +
  // 100000 characters long, so the error holds " (100023 bytes): ".
  EXPECT_NE(resp.error().text().find(" (" + std::to_string(req.url.size()) + " bytes): "), std::string::npos)
      << resp.error().text();

  CannedServer wordy("HTTP/1.1 503 " + std::string(50000, 'w') + "\r\nContent-Length: 0\r\n\r\n");
  auto busy = Request("GET", wordy.URL() + "/");
  auto answer = doer.Do(busy);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->statusCode, 503);
  // A long reason phrase does not make the call fail, it is only cut. The length quoted is that of
  // the phrase alone, 50000, without the code in front of it.
  EXPECT_LT(answer->status.size(), 600u);
  EXPECT_NE(answer->status.find("(50000 bytes)"), std::string::npos);
}

TEST(CurlDoerTest, TransportErrorNamesMethodAndURL) {
  int port;
  {
    RecordingServer gone;  // a port that was just free and is closed again
    port = gone.Port();
  }
  CurlDoer doer;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/backup";
  auto req = Request("POST", url);
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  // Only the beginning is compared: the rest comes from the transport and may be worded
  // differently. The method appears with one capital, "Post".
  EXPECT_EQ(resp.error().text().rfind("Post \"" + url + "\": ", 0), 0u) << resp.error().text();
}

TEST(CurlDoerTest, CancelAbortsACallThatIsNeverAnswered) {
  HangingServer server;
  CurlDoer doer;
  Context ctx = Context::Background().WithCancel();
  std::optional<Result<HttpResponse>> got;
  std::jthread call([&] {
    auto req = Request("GET", server.URL() + "/", "", ctx);
    got.emplace(doer.Do(req));
  });
  // Cancels only once the request has reached the server, so that the call is interrupted while it
  // waits for the answer and not before it began.
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  auto canceledAt = std::chrono::steady_clock::now();
  ctx.Cancel();
  // The other thread fills got, so it may be read only after this join.
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - canceledAt, 1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(got->error().text(), "Get \"" + server.URL() + "/\": context canceled");
}

TEST(CurlDoerTest, DeadlineAbortsACallThatIsNeverAnswered) {
  HangingServer server;
  CurlDoer doer;
  // The 200 ms begin when the context is made. Running out of time gives its own kind of error,
  // which callers can tell from a cancelled call.
  auto req = Request("GET", server.URL() + "/", "", Context::Background().WithTimeout(200ms));
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Error::Kind::kDeadlineExceeded)) << resp.error().text();
}

// The context is looked at before anything goes out: the server is up and would have counted a
// request.
TEST(CurlDoerTest, AlreadyCanceledContextSendsNothing) {
  RecordingServer server;
  CurlDoer doer;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto req = Request("GET", server.URL() + "/", "", ctx);
  auto resp = doer.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Error::Kind::kCanceled));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CurlDoerTest, SequentialCallsReuseOneConnection) {
  // The doer closes its connection when it goes, before the server stops.
  RecordingServer server(/*keepAliveSeconds=*/30);
  CurlDoer doer;
  for (int i = 0; i < 3; ++i) {
    // No body on the GETs: the test server leaves a GET's body unread, and
    // it would start the next request on the connection.
    const bool post = i == 1;
    // A POST stands between two GETs, so the connection has to survive a change of method in both
    // directions.
    auto req = Request(post ? "POST" : "GET", server.URL() + "/n" + std::to_string(i), post ? "{}" : "");
    auto resp = doer.Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->statusCode, 200) << i << ": " << resp->body;
  }
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(CurlDoerTest, ManyThreadsAtOnce) {
  RecordingServer server;
  // Each answer repeats the path of its request, so an answer handed to the wrong thread does not
  // count as good.
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) { res.set_content(req.path, "text/plain"); });
  auto doer = std::make_shared<CurlDoer>();
  constexpr int kThreads = 12;
  constexpr int kCalls = 10;
  std::atomic<int> good{0};
  {
    // The inner block ends by joining the threads, so the totals below are read when all 12 * 10 =
    // 120 calls are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto req = Request("GET", server.URL() + path);
          auto resp = doer->Do(req);
          if (resp && resp->statusCode == 200 && resp->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(server.RequestCount(), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace halvo::apiclient
