/*
 * Fills a buffer from /dev/urandom, looping until every byte has arrived or a call fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/platform/random_bytes.h"
#include "common/unique_fd.h"

namespace halvo::platform {

Result<void> RandomBytesFromDevice(unsigned char* out, size_t n) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open /dev/urandom", errno);
  size_t got = 0;
  while (got < n) {
    // A read may return less than asked: after 10 of 32 bytes, the next asks for 22 at out + 10.
    ssize_t r = ::read(fd.get(), out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read /dev/urandom", errno);
    // Without this, a zero-byte read would leave `got` unchanged and the loop would not end.
    if (r == 0) return Error("read /dev/urandom: end of file");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace halvo::platform
