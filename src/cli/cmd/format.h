// Texts of the backup listing: byte counts, speeds and times.
//
// Pure functions; thread-safe except that the local-time ones read the
// process's time zone (TZ) as the C library does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace halvo::cli {

// "%d Bytes", "%d KB", "%d MB" or "%d GB", with integer division truncating
// toward zero (so negative markers print as "-1 Bytes").
std::string formatBytes(int64_t n);

// Like formatBytes with two decimals; the division is done in 32-bit floats.
std::string formatBytesInFloat(float x);

// The time `unixSeconds` as RFC 3339 in the local time zone with seconds
// precision ("2024-03-01T12:00:00Z", "2024-03-01T13:00:00+01:00"). A time the
// C library cannot represent prints as the number of seconds.
std::string rfc3339Local(int64_t unixSeconds);

// How long ago `unixSeconds` was, seen from `now`: seconds, minutes and
// seconds, hours and minutes, days and hours, and from 720 hours on the date
// itself. A future time gives negative seconds.
std::string timeAgo(int64_t unixSeconds, std::chrono::system_clock::time_point now);
std::string timeAgo(int64_t unixSeconds);

// "%s (%s)": rfc3339Local and timeAgo of the same time.
std::string timeText(int64_t unixSeconds, std::chrono::system_clock::time_point now);

}  // namespace halvo::cli
