// Linux (and other systems of the POSIX 2008 spelling): st_mtim, st_ctim.
#include "common/platform/stat_times.h"

namespace halvo::platform {

namespace {

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

int64_t ModifiedNs(const struct stat& st) { return Nanoseconds(st.st_mtim); }
int64_t ChangedNs(const struct stat& st) { return Nanoseconds(st.st_ctim); }

}  // namespace halvo::platform
