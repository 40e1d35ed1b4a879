// POSIX has no call to name a thread, and the systems that have one spell
// it differently; threads stay unnamed.
#include "common/platform/thread_name.h"

namespace halvo::platform {

void SetThreadName(const char*) {}

}  // namespace halvo::platform
