// Linux: the flags that make each call safe in one step.
#include <sys/socket.h>

#include "common/platform/socket_calls.h"

namespace halvo::platform {

int OpenSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int AcceptConnection(int listenFd, sockaddr* address, socklen_t* length) {
  return ::accept4(listenFd, address, length, SOCK_CLOEXEC);
}

ssize_t SendNoSignal(int fd, const void* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

}  // namespace halvo::platform
