/*
 * Binds a TCP socket to port 0 of the loopback address, so that the kernel picks an unused port,
 * and reads the number back with getsockname.
 */
#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace halvo::testing {

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace halvo::testing
