// The HTTP transport of the control API, on cpp-httplib.
//
// Every request is turned into a RequestContext and handed to one handler
// (the API's router); httplib's own routing is not used. The transport
// enforces the limits that keep one client from holding the server:
//   - the request line and headers must arrive within readHeaderTimeout of
//     the connection's first byte being awaited (a total, not per read);
//   - the body must arrive within readBodyTimeout, framed by Content-Length
//     and at most maxBodyBytes long (411 for chunked bodies, 413 for larger
//     ones, 415 for a Content-Encoding), before any handler runs;
//   - an idle keep-alive connection is closed after idleTimeout;
//   - each write waits at most writeTimeout for the peer to take data;
//   - a fixed pool of `threads` serves connections, so slow peers only ever
//     hold one thread each, and each for a bounded time.
//
// Listen and Close may be called from any thread; Serve runs on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/api/request_context.h"
#include "common/result.h"

namespace halvo::api {

struct HTTPServerLimits {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readBodyTimeout{30000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxBodyBytes = 1 << 20;
  size_t threads = 16;
  size_t maxRequestsPerConnection = 100;
};

using RequestHandler = std::function<void(RequestContext&)>;

class HTTPServer {
 public:
  // Listens on all local addresses, IPv6 and IPv4 ("[::]:port"), or on all
  // IPv4 addresses when the machine has no IPv6. Port "0" or "" picks a
  // free port. Errors read "listen tcp [::]:3721: bind: Address already in use".
  static Result<std::unique_ptr<HTTPServer>> Listen(const std::string& port, HTTPServerLimits limits);

  ~HTTPServer();

  // "[::]:3721" (or "0.0.0.0:3721").
  const std::string& Addr() const;
  int Port() const;

  // Serves until Close: Ok after Close, otherwise the error that ended the
  // accept loop. Returns only after every connection has been served.
  Result<void> Serve(RequestHandler handler);

  // Stops accepting, ends idle connections at once and lets requests in
  // flight finish; Serve then returns. Idempotent.
  void Close();

  class Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string addr_;
  int port_ = 0;
};

}  // namespace halvo::api
