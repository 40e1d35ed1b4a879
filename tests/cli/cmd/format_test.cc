/*
 * Pins the text in which sizes and times are shown. Whole-number sizes drop the remainder, while
 * float sizes are rounded to two decimals. Times appear as a local calendar date, as an elapsed
 * time, or as both in timeText, which puts the date before the result of timeAgo. The local zone
 * is state of the whole process, so tests that expect a date hold a TZGuard, and the current time
 * is passed in as an argument.
 */
#include "cli/cmd/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tz_guard.h"

namespace halvo::cli {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using halvo::testing::TZGuard;

TEST(FormatBytesTest, ChoosesTheUnitAtEachPowerOf1024) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Division drops the rest: 1048575 is just under 1024 KB and prints as 1023 KB. GB is the
  // largest unit, so the greatest value gives 2^33 - 1 of them. Negative numbers lie below the
  // first limit and stay in bytes.
  const Case cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {1073741823, "1023 MB"},
      {1073741824, "1 GB"},
      {int64_t{5} * 1073741824 + 1073741823, "5 GB"},
      {std::numeric_limits<int64_t>::max(), "8589934591 GB"},
      {-1, "-1 Bytes"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 Bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatBytes(c.n), c.want);
  }
}

TEST(FormatBytesInFloatTest, TwoDecimalsInEachUnit) {
  struct Case {
    float x;
    const char* want;
  };
  // A float holds 1048575 exactly, so it is still below the MB limit when the unit is chosen.
  const Case cases[] = {
      {0.0f, "0.00 Bytes"},
      {123.456f, "123.46 Bytes"},
      {1023.99f, "1023.99 Bytes"},
      {1024.0f, "1.00 KB"},
      {1536.0f, "1.50 KB"},
      {1048575.0f, "1024.00 KB"},  // 1023.999 rounds up in the text only
      {2621440.0f, "2.50 MB"},
      {1073741824.0f, "1.00 GB"},
      {-5.0f, "-5.00 Bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBytesInFloat(c.x), c.want);
  }
}

TEST(Rfc3339LocalTest, WritesTheLocalZoneAsZOrOffset) {
  struct Case {
    const char* zone;
    int64_t t;
    const char* want;
  };
  // In a POSIX zone text the sign counts westward: XST-05:30 is ahead of UTC and prints +05:30,
  // XST+03 is behind it and prints -03:00.
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", 1700000000, "2023-11-14T22:13:20Z"},
      {"XST-05:30", 1700000000, "2023-11-15T03:43:20+05:30"},
      {"XST+03", 1700000000, "2023-11-14T19:13:20-03:00"},
      {"UTC", -1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    TZGuard zone(c.zone);
    EXPECT_EQ(rfc3339Local(c.t), c.want);
  }
}

TEST(Rfc3339LocalTest, TimeBeyondTheCalendarPrintsTheSeconds) {
  TZGuard zone("UTC");
  // The year would not fit the int of struct tm, so there is no date to print.
  EXPECT_EQ(rfc3339Local(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

TEST(TimeAgoTest, PicksTheUnitWithStrictLimits) {
  TZGuard zone("UTC");
  constexpr int64_t kNow = 1700000000;
  constexpr int64_t kMinute = 60;
  constexpr int64_t kHour = 60 * kMinute;
  constexpr int64_t kDay = 24 * kHour;
  // Half a second past the whole second, as a real clock is: the elapsed time
  // is then a fraction and must be truncated, not rounded.
  const auto now = system_clock::time_point(seconds(kNow)) + std::chrono::milliseconds(500);
  struct Case {
    const char* name;
    int64_t t;
    const char* want;
  };
  // Seconds run up to 60 s, minutes up to 60 min, hours up to 24 h and days up to 720 h; a value
  // on the limit takes the next form, and from 720 h on it is the date. Times ahead stay in
  // seconds: 10 s ahead is -9.5 s, cut towards zero to -9. For the far past, subtracting in
  // int64_t would overflow; the age is beyond 720 h and no date exists, so the plain number is
  // printed.
  const Case cases[] = {
      {"just now", kNow, "0 seconds ago"},
      {"59.5 s", kNow - 59, "59 seconds ago"},
      {"60.5 s", kNow - 60, "1 minutes and 0 seconds ago"},
      {"90 s", kNow - 90, "1 minutes and 30 seconds ago"},
      {"59 min 59 s", kNow - kHour + 1, "59 minutes and 59 seconds ago"},
      {"1 h", kNow - kHour, "1 hours and 0 minutes ago"},
      {"23 h 59 min", kNow - kDay + kMinute, "23 hours and 59 minutes ago"},
      {"24 h", kNow - kDay, "1 days and 0 hours ago"},
      {"25 h", kNow - 25 * kHour, "1 days and 1 hours ago"},
      {"719 h", kNow - 719 * kHour, "29 days and 23 hours ago"},
      {"720 h", kNow - 720 * kHour, "2023-10-15T22:13:20Z"},
      {"31 days", kNow - 31 * kDay, "2023-10-14T22:13:20Z"},
      {"10 s ahead", kNow + 10, "-9 seconds ago"},
      {"2 h ahead", kNow + 2 * kHour, "-7199 seconds ago"},
      {"far past", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"far future", std::numeric_limits<int64_t>::max(), "-9223372035154775806 seconds ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeAgo(c.t, now), c.want);
  }
}

TEST(TimeAgoTest, WholeSecondNowGivesExactCounts) {
  const auto now = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(timeAgo(1700000000 - 60, now), "1 minutes and 0 seconds ago");
  EXPECT_EQ(timeAgo(1700000000 + 10, now), "-10 seconds ago");
}

TEST(TimeTextTest, DateThenRelativeTime) {
  TZGuard zone("UTC");
  const auto now = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(timeText(1700000000 - 90, now), "2023-11-14T22:11:50Z (1 minutes and 30 seconds ago)");
  // The time is 100000000 s back, far beyond 720 h, so timeAgo returns the date as well and it
  // appears twice.
  EXPECT_EQ(timeText(1600000000, now), "2020-09-13T12:26:40Z (2020-09-13T12:26:40Z)");
}

}  // namespace
}  // namespace halvo::cli
