// The control API on the shared HTTP server layer (src/httpserver): how a
// request of the server becomes a RequestContext for the API's router.
//
// The limits that keep one client from holding the server (APILimits):
//   - the request line and headers must arrive within readHeaderTimeout of
//     the request's first byte (a total, not per read), and stay within the
//     head limits (431);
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
//     hold at most maxUnsentBytes;
//   - an idle keep-alive connection is closed after idleTimeout;
//   - each write waits at most io.ioTimeout for the peer to take data;
//   - at most maxWorkers requests are served at once; connections that
//     wait for bytes hold no thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/api/request_context.h"
#include "common/result.h"
#include "httpserver/server.h"

namespace halvo::api {

using RequestHandler = std::function<void(RequestContext&)>;
// Looks at a request before its body is read (the context has no body):
// nothing when it shows the key, else the refusal of a request that needs it.
using HeadCheck = std::function<std::optional<HTTPError>(const RequestContext&)>;

struct HeadPolicy {
  HeadCheck key;  // none: every request is let in, none is trusted
  // Requests that may come without the key, as long as they carry no body.
  std::function<bool(const RequestContext&)> open;
};

// The server limits the API is served with, before a caller changes one.
httpserver::ServerLimits APILimits();

// Hands the server's requests to one RequestHandler, after the policy's
// check of the head. Admit and Trusted run on the server's poller, Serve on
// its workers.
class APIRequestHandler final : public httpserver::Handler {
 public:
  APIRequestHandler(RequestHandler handler, HeadPolicy policy, size_t maxBodyBytes)
      : handler_(std::move(handler)), policy_(std::move(policy)), maxBodyBytes_(maxBodyBytes) {}

  std::optional<httpserver::Refusal> Admit(const httpserver::Request& req) override;
  bool Trusted(const httpserver::Request& req) override;
  httpserver::Response Serve(const httpserver::Request& req, httpserver::Body& body, httpserver::Connection&) override;
  // A head that could not be read (malformed, too long) gets a message.
  httpserver::Response Malformed(int status) override;

 private:
  RequestHandler handler_;
  HeadPolicy policy_;
  size_t maxBodyBytes_;
};

// A server for `handler` listening on all local addresses, IPv6 and IPv4
// ("[::]:port"), or on all IPv4 addresses when the machine has no IPv6.
// Port "0" or "" picks a free port. Errors read "listen tcp [::]:3721:
// bind: Address already in use". The API takes bodies whole and never
// chunked, and answers only its methods: `limits` is kept to that.
// `handler` must outlive the server.
Result<std::unique_ptr<httpserver::Server>> ListenAPI(const std::string& port, APIRequestHandler& handler,
                                                      httpserver::ServerLimits limits);

}  // namespace halvo::api
