/*
 * Checks the middleware directly, without a server: the text of durations and timestamps, the CORS
 * layer and the gzip layer. The layer tests wrap a small handler, run the result on a context made
 * by request(), and read the response from that same context. The timestamp test changes the time
 * zone of the whole process, which its fixture puts back afterwards.
 */
#include "agent/api/middleware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace halvo::api {
namespace {

using namespace std::chrono;

TEST(DurationTextTest, MatchesTheUsualUnits) {
  // Trailing zeros are dropped and nothing is rounded up: 999'999'999 ns stays 999.999999ms
  // instead of becoming 1s. From one minute on the units are combined, so 90.5 s is 1m30.5s.
  const std::pair<int64_t, const char*> kCases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1'500, "1.5µs"},
      {2'000'001, "2.000001ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500, "-1.5µs"},
  };
  for (const auto& [ns, want] : kCases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(DurationText(nanoseconds(ns)), want);
  }
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again after the change.
    tzset();
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // Unset is not the same as empty, so a variable that did not exist is removed again.
      unsetenv("TZ");
    }
    tzset();
  }
  // Read when the fixture is built, before a test can call SetZone, and copied because setenv may
  // invalidate the pointer from getenv.
  std::optional<std::string> old_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZoneTest, RFC3339NanoTrimsTheFractionAndWritesTheOffset) {
  auto t = system_clock::time_point(seconds(1700000000)) + nanoseconds(250'000'000);
  SetZone("UTC0");
  EXPECT_EQ(RFC3339Nano(t), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(RFC3339Nano(system_clock::time_point(seconds(1700000000))), "2023-11-14T22:13:20Z");
  // TZ strings count hours west of Greenwich, so "-05:30" means an offset of +05:30: 22:13:20
  // becomes 03:43:20 on the next day.
  SetZone("XYZ-05:30");
  EXPECT_EQ(RFC3339Nano(t + nanoseconds(1)), "2023-11-15T03:43:20.250000001+05:30");
  SetZone("XYZ+03");
  EXPECT_EQ(RFC3339Nano(t), "2023-11-14T19:13:20.25-03:00");
}

RequestContext request(const std::string& method, Headers headers = {}) {
  RequestContext c;
  c.method = method;
  c.path = "/x";
  c.headers = std::move(headers);
  return c;
}

HandlerFunc answering(int status) {
  return [status](RequestContext& c) { return c.JSON(status, "body"); };
}

TEST(CORSTest, OnlyOptionsIsAnsweredByTheLayer) {
  auto layer = CORSWithConfig(AgentCORSConfig());
  bool reached = false;
  HandlerFunc inner = [&](RequestContext& c) {
    reached = true;
    return c.JSON(200, "x");
  };
  auto options = request("OPTIONS");
  // Answered even without an Origin header.
  layer(inner)(options);
  EXPECT_FALSE(reached);
  EXPECT_EQ(options.response.status, 204);

  Headers fromPage;
  fromPage.Add("Origin", "http://evil.test");
  auto get = request("GET", fromPage);
  layer(inner)(get);
  EXPECT_TRUE(reached);
  EXPECT_EQ(get.response.headers.Get("Access-Control-Allow-Origin"), "*");  // never the caller's origin
}

TEST(CORSTest, ListedOriginIsEchoedAndOthersGetNothing) {
  CORSConfig config;
  config.AllowOrigins = {"http://ok.test"};
  config.AllowMethods = {"GET"};
  auto layer = CORSWithConfig(config);
  Headers ok;
  ok.Add("Origin", "http://ok.test");
  ok.Add("Access-Control-Request-Headers", "X-A");
  auto allowed = request("OPTIONS", ok);
  layer(answering(200))(allowed);
  EXPECT_EQ(allowed.response.headers.Get("Access-Control-Allow-Origin"), "http://ok.test");
  EXPECT_EQ(allowed.response.headers.Get("Access-Control-Allow-Headers"), "X-A");  // none configured: the asked ones
  // Find tells an absent header from an empty one, which Get would not show here.
  EXPECT_EQ(allowed.response.headers.Find("Access-Control-Allow-Credentials"), std::nullopt);
  EXPECT_EQ(allowed.response.headers.Find("Access-Control-Max-Age"), std::nullopt);

  Headers other;
  other.Add("Origin", "http://other.test");
  auto refused = request("GET", other);
  layer(answering(200))(refused);
  // An origin that is not listed does not stop the request; the answer just lacks the allowing
  // header. Vary is still set, so a cache keeps answers for different origins apart.
  EXPECT_EQ(refused.response.status, 200);
  EXPECT_EQ(refused.response.headers.Find("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(refused.response.headers.Get("Vary"), "Origin");
}

TEST(GzipTest, AnswersErrorsItselfSoTheyAreCompressedToo) {
  Headers accepts;
  accepts.Add("Accept-Encoding", "gzip");
  auto c = request("GET", accepts);
  // The handler returns an error and writes nothing, so the layer has to turn it into a response
  // itself before compressing.
  Gzip()([](RequestContext&) -> HandlerResult { return HTTPError{418, "teapot"}; })(c);
  EXPECT_EQ(c.response.status, 418);
  EXPECT_EQ(c.response.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(c.response.headers.Get("Vary"), "Accept-Encoding");

  auto empty = request("GET", accepts);
  Gzip()([](RequestContext& ctx) { return ctx.NoContent(204); })(empty);
  // A 204 has no body, so there is nothing to label as compressed.
  EXPECT_EQ(empty.response.headers.Find("Content-Encoding"), std::nullopt);
}

}  // namespace
}  // namespace halvo::api
