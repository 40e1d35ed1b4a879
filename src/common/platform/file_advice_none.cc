// Systems without posix_fadvise: the system's own read-ahead detection is
// all there is, which sequential reads trigger anyway.
#include "common/platform/file_advice.h"

namespace halvo::platform {

void AdviseSequentialRead(int) {}

}  // namespace halvo::platform
