// Linux: one eventfd, a counter that Signal raises and Drain reads to zero.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/errno_error.h"
#include "common/wakeup.h"

namespace halvo {

Result<Wakeup> Wakeup::Open() {
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) return ErrnoError("eventfd", errno);
  return Wakeup(std::move(fd), UniqueFd());
}

void Wakeup::Signal() const {
  uint64_t one = 1;
  // A counter at its maximum is readable already; nothing more is needed.
  (void)!::write(writeFd(), &one, sizeof one);
}

void Wakeup::Drain() const {
  uint64_t count = 0;
  (void)!::read(read_.get(), &count, sizeof count);
}

}  // namespace halvo
