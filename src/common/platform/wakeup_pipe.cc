// POSIX: a self-pipe, both ends non-blocking and closed on exec.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/wakeup.h"

namespace halvo {

namespace {

bool NonBlockingCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

Result<Wakeup> Wakeup::Open() {
  int fds[2];
  if (::pipe(fds) != 0) return ErrnoError("pipe", errno);
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  if (!NonBlockingCloseOnExec(read.get()) || !NonBlockingCloseOnExec(write.get())) return ErrnoError("pipe", errno);
  return Wakeup(std::move(read), std::move(write));
}

void Wakeup::Signal() const {
  char one = 1;
  // A full pipe is readable already; nothing more is needed.
  (void)!::write(writeFd(), &one, 1);
}

void Wakeup::Drain() const {
  char buffer[256];
  while (::read(read_.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace halvo
