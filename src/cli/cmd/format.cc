/*
 * Turns byte counts and Unix times into text for people. Sizes use steps of 1024, and times are
 * shown as a local timestamp, as an age, or as both.
 */
#include "cli/cmd/format.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdlib>
#include <ctime>

namespace halvo::cli {

// Integer division drops the remainder, so 1536 gives "1 KB". Negative counts stay in the first
// branch and print as bytes.
std::string formatBytes(int64_t n) {
  if (n < 1024) return fmt::sprintf("%d Bytes", n);
  if (n < 1048576) return fmt::sprintf("%d KB", n / 1024);
  if (n < 1073741824) return fmt::sprintf("%d MB", n / 1048576);
  return fmt::sprintf("%d GB", n / 1073741824);
}

// The unit is chosen before rounding to two decimals: 1536 gives "1.50 KB", and 1048575 gives
// "1024.00 KB".
std::string formatBytesInFloat(float x) {
  // Each quotient is rounded to a float before it is printed.
  if (x < 1024.0f) return fmt::sprintf("%.2f Bytes", static_cast<double>(x));
  if (x < 1048576.0f) return fmt::sprintf("%.2f KB", static_cast<double>(x / 1024.0f));
  if (x < 1073741824.0f) return fmt::sprintf("%.2f MB", static_cast<double>(x / 1048576.0f));
  return fmt::sprintf("%.2f GB", static_cast<double>(x / 1073741824.0f));
}

std::string rfc3339Local(int64_t unixSeconds) {
  auto t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  // A time that does not fit time_t or has no local calendar form is printed as the bare number of
  // seconds.
  if (static_cast<int64_t>(t) != unixSeconds || ::localtime_r(&t, &local) == nullptr) {
    return fmt::format("{}", unixSeconds);
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int64_t>(local.tm_year) + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) return text + "Z";
  char sign = offsetMinutes < 0 ? '-' : '+';
  // The sign is taken first so that hours and minutes split cleanly: -210 gives "-03:30".
  offsetMinutes = std::labs(offsetMinutes);
  return text + fmt::format("{}{:02}:{:02}", sign, offsetMinutes / 60, offsetMinutes % 60);
}

std::string timeAgo(int64_t unixSeconds, std::chrono::system_clock::time_point now) {
  // 128 bits: a time far from now in nanoseconds does not fit 64.
  __extension__ typedef __int128 Wide;
  constexpr Wide kSecond = 1'000'000'000;
  constexpr Wide kMinute = 60 * kSecond;
  constexpr Wide kHour = 60 * kMinute;
  Wide nowNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Wide elapsed = nowNanos - Wide{unixSeconds} * kSecond;
  auto whole = [](Wide v) { return static_cast<int64_t>(v); };
  // Future times land here too, with a count of zero or below.
  if (elapsed < kMinute) return fmt::sprintf("%d seconds ago", whole(elapsed / kSecond));
  if (elapsed < kHour) {
    return fmt::sprintf("%d minutes and %d seconds ago", whole(elapsed / kMinute), whole(elapsed / kSecond % 60));
  }
  if (elapsed < 24 * kHour) {
    // The smaller unit is the remainder: 3725 seconds give "1 hours and 2 minutes ago".
    return fmt::sprintf("%d hours and %d minutes ago", whole(elapsed / kHour), whole(elapsed / kMinute % 60));
  }
  // 720 hours are 30 days; from there on the age gives way to the timestamp.
  if (elapsed < 720 * kHour) {
    Wide hours = elapsed / kHour;
    return fmt::sprintf("%d days and %d hours ago", whole(hours / 24), whole(hours % 24));
  }
  return rfc3339Local(unixSeconds);
}

std::string timeAgo(int64_t unixSeconds) { return timeAgo(unixSeconds, std::chrono::system_clock::now()); }

std::string timeText(int64_t unixSeconds, std::chrono::system_clock::time_point now) {
  return fmt::sprintf("%s (%s)", rfc3339Local(unixSeconds), timeAgo(unixSeconds, now));
}

}  // namespace halvo::cli
