// The control API on the shared HTTP server layer (src/httpserver).
//
// Every request becomes a RequestContext handed to one handler (the API's
// router). The limits that keep one client from holding the server:
//   - the request line and headers must arrive within readHeaderTimeout of
//     the request's first byte (a total, not per read), and stay within
//     maxHeaderBytes and maxHeaderFields (431);
//   - the body is framed by Content-Length and at most maxBodyBytes long
//     (411 for chunked bodies, 413 for larger ones, 415 for a
//     Content-Encoding); it is read whole, within readBodyTimeout, while the
//     connection waits without a thread, and before any handler runs;
//   - the key check runs as soon as the head is complete, for every
//     request: one without the key is refused (the connection closes, no
//     byte of its body is read) unless the policy lets it come open and it
//     announces no body;
//   - at the connection limit, connections that showed the key are kept
//     and the oldest of the others makes room for a new one;
//   - answers are written by the server's poller, not a worker: a client
//     that does not read holds no thread, and all unread answers together
//     hold at most 64 MiB;
//   - an idle keep-alive connection is closed after idleTimeout;
//   - each write waits at most writeTimeout for the peer to take data;
//   - at most `threads` requests are served at once; connections that wait
//     for bytes hold no thread.
//
// Listen and Close may be called from any thread; Serve runs on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderFields = 100;
  size_t threads = 16;
  size_t maxRequestsPerConnection = 100;
};

using RequestHandler = std::function<void(RequestContext&)>;
// Looks at a request before its body is read (the context has no body):
// nothing when it shows the key, else the refusal of a request that needs it.
using HeadCheck = std::function<std::optional<HTTPError>(const RequestContext&)>;

struct HeadPolicy {
  HeadCheck key;  // none: every request is let in, none is trusted
  // Requests that may come without the key, as long as they carry no body.
  std::function<bool(const RequestContext&)> open;
};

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

  // Serves until Close: Ok after Close. Returns only after every connection
  // has been served.
  Result<void> Serve(RequestHandler handler, HeadPolicy policy = {});

  // Stops accepting, ends waiting connections at once and lets requests in
  // flight finish; Serve then returns. Idempotent.
  void Close();

  class Impl;

 private:
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::api
