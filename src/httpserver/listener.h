// A listening TCP socket.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace halvo::httpserver {

class Listener {
 public:
  // Every local address, IPv6 and IPv4 ("[::]:port"), or every IPv4 address
  // when the machine has no IPv6. Port 0 lets the system choose. Errors
  // read "listen tcp [::]:3721: bind: Address already in use".
  static Result<Listener> AllAddresses(int port);
  // `host` (a name or a numeric address) and `port`. Errors read
  // "listen on 127.0.0.1:80: Permission denied".
  static Result<Listener> On(const std::string& host, int port);

  Listener() = default;

  int Fd() const { return fd_.get(); }
  // Stops listening; Port and Addr stay. Idempotent.
  void Close();
  int Port() const { return port_; }
  // "[::]:3721", "0.0.0.0:3721" or "127.0.0.1:3721".
  const std::string& Addr() const { return addr_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::string addr_;
};

}  // namespace halvo::httpserver
