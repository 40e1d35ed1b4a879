// Socket calls whose safe forms differ between systems: descriptors that no
// child process inherits, and sends to a closed peer that fail with EPIPE
// instead of raising SIGPIPE (which would end the process).
//
// Each returns what the system call returns (-1 with errno on failure).
// Thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace halvo::platform {

// socket(2), the descriptor closed on exec.
int OpenSocket(int domain, int type, int protocol);

// accept(2), the accepted descriptor closed on exec; `address` and `length`
// may both be null.
int AcceptConnection(int listenFd, sockaddr* address, socklen_t* length);

// send(2) that never raises SIGPIPE: a peer that has gone gives -1/EPIPE.
ssize_t SendNoSignal(int fd, const void* data, size_t size);

}  // namespace halvo::platform
