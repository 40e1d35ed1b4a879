// Linux (and other systems of the POSIX 2008 spelling): st_mtim, st_ctim.
#include "common/platform/stat_times.h"

namespace halvo::platform {

struct timespec ModifiedAt(const struct stat& st) { return st.st_mtim; }
struct timespec ChangedAt(const struct stat& st) { return st.st_ctim; }

}  // namespace halvo::platform
