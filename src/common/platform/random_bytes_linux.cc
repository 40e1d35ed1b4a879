// Linux: getrandom, which needs no descriptor and works in a chroot; the
// device where the kernel is too old for it.
#include <sys/random.h>

#include <cerrno>

#include "common/platform/random_bytes.h"

namespace halvo::platform {

Result<void> RandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return RandomBytesFromDevice(out, n);
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace halvo::platform
