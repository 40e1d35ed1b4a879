// POSIX: the plain calls, then fcntl for close-on-exec. Between the two a
// fork and exec in another thread could inherit the descriptor; nothing in
// the agent starts programs, so that window stays harmless.
//
// A send blocks SIGPIPE in the calling thread and takes back the signal it
// raised, so a closed peer is an EPIPE whatever the process's disposition
// of SIGPIPE (tests and libraries do not all ignore it).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/socket_calls.h"
#include "common/unique_fd.h"

namespace halvo::platform {

namespace {

int CloseOnExec(int fd) {
  UniqueFd owned(fd);
  if (!owned) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int err = errno;
    owned.reset();
    errno = err;
    return -1;
  }
  return owned.release();
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

int OpenSocket(int domain, int type, int protocol) { return CloseOnExec(::socket(domain, type, protocol)); }

int AcceptConnection(int listenFd, sockaddr* address, socklen_t* length) {
  return CloseOnExec(::accept(listenFd, address, length));
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  // A SIGPIPE pending already belongs to someone else and stays.
  const bool pendingBefore = SigpipePending();
  ssize_t n = ::send(fd, data, size, 0);
  int err = errno;
  if (n < 0 && err == EPIPE && !pendingBefore && SigpipePending()) {
    int taken = 0;
    ::sigwait(&pipeOnly, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

}  // namespace halvo::platform
