// macOS: st_mtimespec, st_ctimespec.
#include "common/platform/stat_times.h"

namespace halvo::platform {

// Returned by value, so the result does not depend on `st` living on.
struct timespec ModifiedAt(const struct stat& st) { return st.st_mtimespec; }
struct timespec ChangedAt(const struct stat& st) { return st.st_ctimespec; }

}  // namespace halvo::platform
