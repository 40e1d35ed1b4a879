/*
 * Formats a time point as local date and time with a trailing space, using localtime_r rather than
 * localtime's shared buffer.
 */
#include "common/local_time.h"

#include <ctime>

namespace halvo {

std::string LocalTimestampPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace halvo
