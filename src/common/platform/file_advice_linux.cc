// Linux: posix_fadvise doubles the read-ahead window for the file.
#include <fcntl.h>

#include "common/platform/file_advice.h"

namespace halvo::platform {

void AdviseSequentialRead(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace halvo::platform
