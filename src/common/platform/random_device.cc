/*
 * Fills the buffer from a descriptor opened and closed within each call, so calls share no state.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/platform/random_bytes.h"

namespace halvo::platform {

namespace {

Error SystemError(const char* what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

}  // namespace

Result<void> RandomBytesFromDevice(unsigned char* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open /dev/urandom", errno);
  size_t got = 0;
  while (got < n) {
    // A read may return fewer bytes than asked; the next one continues after those already stored.
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // Built before close, which may change errno.
      Error e = r < 0 ? SystemError("read /dev/urandom", errno) : Error("read /dev/urandom: end of file");
      ::close(fd);
      return e;
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return Ok();
}

}  // namespace halvo::platform
