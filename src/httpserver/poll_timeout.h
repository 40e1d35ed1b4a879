// The timeout argument of poll(2) for a wait of `d`: whole milliseconds,
// rounded up so that a wait never ends before its deadline, and at most a
// day.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace halvo::httpserver {

inline int PollMillis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

}  // namespace halvo::httpserver
