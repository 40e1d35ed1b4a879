// When a failed upload is tried again, and after what pause.
#pragma once

#include <chrono>

namespace halvo::remote {

// Attempts of one file, the first included.
inline constexpr int kMaxAttempts = 3;

// The pause before attempt `next` (2 or 3): 100 ms, then 300 ms.
inline std::chrono::milliseconds RetryPause(int next) {
  return next <= 2 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(300);
}

// Server errors that may pass: every 5xx except those that say the request
// can never work here (501 Not Implemented, 505 HTTP Version Not Supported,
// 507 Insufficient Storage, 508 Loop Detected). 4xx answers are final.
inline bool TransientStatus(long status) {
  return status >= 500 && status <= 599 && status != 501 && status != 505 && status != 507 && status != 508;
}

}  // namespace halvo::remote
