/*
 * Checks how the agent builds a service URL and how it obtains the device's hash. A local
 * recording server plays the device and steps through bad answers before a good one; captured log
 * lines and the clock then show how IdentifyDevice retried. The last test has no device to talk to
 * and lets the context's deadline end the retries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "agent/startup/startup.h"
#include "fakes/recording_server.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using testing::CannedAnswer;
using testing::RecordedRequest;

// The brackets keep the address's own colons apart from the one before the port; a name or an IPv4
// address stays bare.
TEST(ServiceURLTest, BracketsIPv6Hosts) {
  EXPECT_EQ(ServiceURL("halvo.local", "80"), "http://halvo.local:80");
  EXPECT_EQ(ServiceURL("::1", "9527"), "http://[::1]:9527");
  EXPECT_EQ(ServiceURL("127.0.0.1", "9527"), "http://127.0.0.1:9527");
}

// The device answers badly a few times before it gives its hash; every bad
// answer is one error line, and the request is the plain GET of the root.
TEST(IdentifyDeviceTest, RetriesOncePerSecondUntilTheHashComes) {
  testing::LogCapture log;
  testing::RecordingServer device;
  std::atomic<int> calls{0};
  // A device's identity is at most 256 bytes; a longer hash is no answer.
  const std::string longest(256, 'h');
  device.SetRoute([&](const RecordedRequest& r) -> std::optional<CannedAnswer> {
    // Any other request returns before calls++ and so uses up no step of the sequence.
    if (r.method != "GET" || r.path != "/") return std::nullopt;
    // Case 2 holds a usable hash under the wrong content type, and case 4 is 256 characters plus
    // one, 257 in all; both must be refused. The default answer has exactly 256 and must pass.
    switch (calls++) {
      case 0: return CannedAnswer{503, "text/plain", "busy"};
      case 1: return CannedAnswer{200, "application/json", R"({"port":80})"};
      case 2: return CannedAnswer{200, "text/plain", R"({"hash":"not json content type"})"};
      case 3: return CannedAnswer{200, "application/json", R"({"hash":5})"};
      case 4: return CannedAnswer{200, "application/json", R"({"hash":")" + longest + R"(h"})"};
      case 5: return CannedAnswer{503, "text/plain", std::string(900000, 'b')};
      default:
        return CannedAnswer{200, "application/json; charset=utf-8", R"({"hash":")" + longest + R"(","port":80})"};
    }
  });
  auto service = orvane_drive::NewOrvaneDriveService(device.URL());
  ASSERT_TRUE(service);
  auto start = std::chrono::steady_clock::now();
  auto id = IdentifyDevice(Context::Background(), **service);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, longest);
  // Six bad answers and the good one make seven requests, and seven seconds must pass: a second's
  // wait comes before the first request too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  std::string err = std::regex_replace(log.Err(), std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "$1");
  std::istringstream lines(err);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u) << err.substr(0, 4096);
  EXPECT_EQ(got[0], "ERROR: Could not get device info: busy (503 Service Unavailable)");
  EXPECT_EQ(got[1], "ERROR: Could not get device info: invalid response");
  EXPECT_EQ(got[2], "ERROR: Could not get device info: invalid response");
  EXPECT_EQ(got[3].rfind("ERROR: Could not get device info: ", 0), 0u);  // a decoding error
  EXPECT_EQ(got[4], "ERROR: Could not get device info: invalid response");
  // The body is quoted cut short, with its size.
  EXPECT_EQ(got[5], "ERROR: Could not get device info: " + std::string(512, 'b') +
                        "\xE2\x80\xA6 (900000 bytes) (503 Service Unavailable)");
  for (const auto& r : device.Requests()) {
    EXPECT_EQ(r.headers.count("Authorization"), 0u);
    EXPECT_EQ(r.body, "");
  }
}

TEST(IdentifyDeviceTest, UnreachableDeviceIsRetriedUntilCancelled) {
  testing::LogCapture log;
  auto service = orvane_drive::NewOrvaneDriveService("http://127.0.0.1:1");
  ASSERT_TRUE(service);
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(2500));
  auto id = IdentifyDevice(ctx, **service);
  ASSERT_FALSE(id);
  // The caller gets the deadline back as the error; the failed connections show up only in the
  // log.
  EXPECT_TRUE(id.error().Is(Error::Kind::kDeadlineExceeded));
  std::string err = log.Err();
  size_t lines = std::count(err.begin(), err.end(), '\n');
  // With a second before each attempt, 2.5 seconds leave room for attempts at about 1 and 2
  // seconds; a third would fall after the deadline.
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_NE(err.find("ERROR: Could not get device info: "), std::string::npos);
}

}  // namespace
}  // namespace halvo
