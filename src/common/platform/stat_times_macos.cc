// macOS: st_mtimespec, st_ctimespec.
#include "common/platform/stat_times.h"

namespace halvo::platform {

namespace {

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

int64_t ModifiedNs(const struct stat& st) { return Nanoseconds(st.st_mtimespec); }
int64_t ChangedNs(const struct stat& st) { return Nanoseconds(st.st_ctimespec); }

}  // namespace halvo::platform
