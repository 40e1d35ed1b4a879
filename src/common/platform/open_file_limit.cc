// POSIX on every system: getrlimit/setrlimit.
#include "common/platform/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include "common/errno_error.h"

namespace halvo::platform {

namespace {

uint64_t AsCount(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

bool TrySoftLimit(struct rlimit limits, rlim_t soft) {
  limits.rlim_cur = soft;
  return ::setrlimit(RLIMIT_NOFILE, &limits) == 0;
}

}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
  struct rlimit limits {};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return ErrnoError("getrlimit RLIMIT_NOFILE", errno);
  OpenFileLimit out{AsCount(limits.rlim_cur), AsCount(limits.rlim_cur), AsCount(limits.rlim_max)};
  if (limits.rlim_cur == limits.rlim_max) return out;
  if (TrySoftLimit(limits, limits.rlim_max)) {
    out.now = out.hard;
    return out;
  }
  // Refused (macOS caps the soft limit below an unlimited hard one): halve
  // from the hard limit down to the first value the system takes.
  rlim_t top = limits.rlim_max == RLIM_INFINITY ? (rlim_t(1) << 30) : limits.rlim_max / 2;
  for (rlim_t soft = top; soft > limits.rlim_cur; soft /= 2) {
    if (TrySoftLimit(limits, soft)) {
      out.now = AsCount(soft);
      return out;
    }
  }
  return out;
}

}  // namespace halvo::platform
