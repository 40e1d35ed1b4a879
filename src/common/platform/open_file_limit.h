// The number of descriptors the process may hold open. A notifier that
// holds one descriptor per watched directory needs far more than the usual
// soft limit of 256 or 1024, so start-up raises the soft limit to the hard
// one.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace halvo::platform {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found at start
  uint64_t now = 0;     // the soft limit after raising it
  uint64_t hard = 0;    // RLIM_INFINITY shows as UINT64_MAX
};

// Raises the soft RLIMIT_NOFILE as far towards the hard limit as the system
// accepts (some refuse an unlimited or very large soft limit: then the
// largest accepted power of two above the current limit). An error only
// when the limits cannot be read.
Result<OpenFileLimit> RaiseOpenFileLimit();

}  // namespace halvo::platform
