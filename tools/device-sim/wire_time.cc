/*
 * Splits a time point into whole seconds and a microsecond remainder, then prints both as UTC
 * text.
 */
#include "wire_time.h"

#include <ctime>

#include <fmt/format.h>

namespace halvo::device_sim {

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 microsecond becomes
  // second -1, fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace halvo::device_sim
