/*
 * Checks when a CurlSession sets up its curl handle again, by counting calls of the configure
 * callback as the session alternates between kept profiles and fresh requests.
 */
#include "apiclient/curl_session.h"

#include <gtest/gtest.h>

namespace halvo::apiclient {
namespace {

int configured = 0;
void CountConfigure(CURL*) { ++configured; }

// Passed as const void*, so these stand for two profiles by their addresses.
constexpr char kOne[] = "one";
constexpr char kOther[] = "other";

TEST(CurlSessionTest, KeptConfiguresOncePerProfileUntilAnotherRequestKindOrFresh) {
  CurlSession session;
  ASSERT_TRUE(session.Valid());
  configured = 0;
  struct Step {
    const char* name;
    const void* profile;  // nullptr: Fresh
    int wantConfigured;   // after the step
  };
  // Just the latest profile is remembered: returning to kOne after kOther configures again (2 to
  // 3), and so does the use after Fresh (3 to 4).
  const Step kSteps[] = {
      {"first use", kOne, 1},       {"same kind", kOne, 1},          {"same kind again", kOne, 1},
      {"another kind", kOther, 2},  {"back to the first", kOne, 3},  {"a fresh request", nullptr, 3},
      {"after Fresh", kOne, 4},     {"kept after that", kOne, 4},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    CURL* easy = s.profile ? session.Kept(s.profile, CountConfigure) : session.Fresh();
    EXPECT_NE(easy, nullptr);
    EXPECT_EQ(configured, s.wantConfigured);
  }
}

}  // namespace
}  // namespace halvo::apiclient
