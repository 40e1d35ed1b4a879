/*
 * Opens listening sockets in two ways, both through listenOn, which returns either an owned
 * descriptor or the step that failed with its errno. AllAddresses tries one dual-stack IPv6 socket
 * and falls back to IPv4, while On tries each address its host resolves to and keeps the first
 * that works. Both then ask the kernel for the bound port, so the stored address is right even
 * when port 0 was requested.
 */
#include "httpserver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/platform/socket_calls.h"

namespace halvo::httpserver {

namespace {

constexpr int kBacklog = 128;

// Holds errno by value, taken right after the failing call, because closing the socket on the way
// out could overwrite it.
struct Failure {
  const char* stage;
  int err;
};

// The kernel reports the port in network byte order, at a place that depends on the address
// family.
int boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// A non-blocking listening socket on `address`, or where it failed.
std::variant<UniqueFd, Failure> listenOn(const sockaddr* address, socklen_t length, bool dualStack) {
  UniqueFd socket(platform::OpenSocket(address->sa_family, SOCK_STREAM, 0));
  if (!socket) return Failure{"socket", errno};
  const int fd = socket.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // SO_REUSEADDR only: unlike SO_REUSEPORT it never lets a second program
  // bind the same port and share its connections.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Has to happen before bind. Without it the system's default decides whether an IPv6 socket also
  // takes IPv4 peers.
  if (dualStack) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd, address, length) != 0) return Failure{"bind", errno};
  if (::listen(fd, kBacklog) != 0) return Failure{"listen", errno};
  return socket;
}

}  // namespace

void Listener::Close() { fd_.reset(); }

Result<Listener> Listener::AllAddresses(int port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  auto made = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, true);
  std::string host = "[::]";
  // Only errors that mean IPv6 is unusable lead to the fallback; a port already in use, for
  // instance, is reported as it is.
  if (auto* f = std::get_if<Failure>(&made);
      f && (f->err == EAFNOSUPPORT || f->err == EADDRNOTAVAIL || f->err == EPROTONOSUPPORT)) {
    // No IPv6, or IPv6 switched off: every IPv4 address instead.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(static_cast<uint16_t>(port));
    made = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false);
    host = "0.0.0.0";
  }
  // Looked up afresh, since `made` may now hold the IPv4 attempt's result.
  if (auto* f = std::get_if<Failure>(&made)) {
    return ErrnoError(f->stage, f->err).Wrap(fmt::format("listen tcp {}:{}", host, port));
  }
  Listener l;
  l.fd_ = std::move(std::get<UniqueFd>(made));
  l.port_ = boundPort(l.fd_.get());
  l.addr_ = fmt::format("{}:{}", host, l.port_);
  return l;
}

Result<Listener> Listener::On(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo returns its own error codes, which gai_strerror turns into text, not strerror.
    return Error("resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto made = listenOn(a->ai_addr, a->ai_addrlen, false);
    if (auto* f = std::get_if<Failure>(&made)) {
      // Each failure replaces the one before, so the final error names only the last address
      // tried.
      lastError = ErrnoError(f->err).text();
      continue;
    }
    Listener l;
    l.fd_ = std::move(std::get<UniqueFd>(made));
    l.port_ = boundPort(l.fd_.get());
    // An IPv6 host needs brackets to set its colons apart from the port's: "::1" and 80 give
    // "[::1]:80".
    l.addr_ = a->ai_family == AF_INET6 ? fmt::format("[{}]:{}", host, l.port_) : fmt::format("{}:{}", host, l.port_);
    return l;
  }
  return Error(fmt::format("listen on {}:{}: {}", host, port, lastError));
}

}  // namespace halvo::httpserver
