/*
 * Runs the API's router behind the shared HTTP server layer. Listen binds the port and joins the
 * server to an APIHandler; Serve hands that handler the router and the key policy, then stays in
 * Run until Close stops it. For a request, Admit first judges the head alone, then the handler's
 * Serve builds a RequestContext, adds the body or the refusal, calls the router and copies the
 * answer back. Handler and policy are shared by the serving threads without a lock, so they must
 * be in place before Run.
 */
#include "agent/api/http_server.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/api/query_params.h"
#include "httpserver/server.h"

namespace halvo::api {

namespace {

// The methods the API answers (with 404 or 405 when it has no such route);
// others are not requests to it.
const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// nlohmann's dump throws on text that is not valid UTF-8, so callers must pass valid text, as a
// reason phrase is.
std::string jsonMessage(const std::string& text) { return nlohmann::json{{"message", text}}.dump() + "\n"; }

// An empty port, like "0", lets the system choose one.
Result<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that does not fit, so the end is checked too: "3721"
  // gives 3721, "80a" stops early, "-1" parses but is out of range, and "65536" is too large.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp: address {}: invalid port", text));
  }
  return port;
}

// The request as the router sees it, without its body.
RequestContext contextOf(const httpserver::Request& req) {
  RequestContext c;
  c.method = req.method;
  c.requestURI = req.target;
  std::string_view target = req.target;
  auto q = target.find('?');
  // Without a '?' q is npos and substr takes the whole target. "/a%20b?x=1" gives the path "/a b"
  // and the query "x=1"; a path that cannot be decoded is passed on as it came.
  std::string_view rawPath = target.substr(0, q);
  auto decoded = PercentDecode(rawPath, false);
  c.path = decoded ? *decoded : std::string(rawPath);
  if (q != std::string_view::npos) {
    auto parsed = ParseQuery(target.substr(q + 1));
    c.query = std::move(parsed.params);
    c.queryError = std::move(parsed.error);
  }
  for (const auto& [name, value] : req.headers) c.headers.Add(name, value);
  c.remoteIP = req.remoteIP;
  return c;
}

// Any Transfer-Encoding counts, and any Content-Length but exactly "0", so "00" counts as a body
// too.
bool announcesBody(const httpserver::Request& req) {
  auto length = req.Header("Content-Length");
  return req.Header("Transfer-Encoding") || (length && *length != "0");
}

class APIHandler final : public httpserver::Handler {
 public:
  explicit APIHandler(size_t maxBodyBytes) : maxBodyBytes_(maxBodyBytes) {}

  // Before the server runs; the server's threads start after.
  void Set(RequestHandler handler, HeadPolicy policy) {
    handler_ = std::move(handler);
    policy_ = std::move(policy);
  }

  std::optional<httpserver::Refusal> Admit(const httpserver::Request& req) override {
    if (policy_.key) {
      // Decided on the head alone, so that a caller without the key gets
      // nothing of the server's memory for its body.
      RequestContext c = contextOf(req);
      if (auto refused = policy_.key(c)) {
        // A request without the key goes on only when it announces no body and the policy has an
        // open check that accepts it; otherwise it gets the key check's own status and message.
        if (announcesBody(req) || !policy_.open || !policy_.open(c)) {
          return httpserver::Refusal{refused->status, refused->message};
        }
      }
    }
    std::string encoding = req.Header("Content-Encoding").value_or("");
    if (!encoding.empty() && !EqualFold(encoding, "identity")) {
      // Inflating it would need a limit on the inflated size; it is not
      // something a client of this API sends.
      return httpserver::Refusal{415, fmt::format("Content-Encoding {} is not accepted", encoding)};
    }
    return std::nullopt;
  }

  // Without a key check no connection is trusted, though Admit then asks for no key.
  bool Trusted(const httpserver::Request& req) override { return policy_.key && !policy_.key(contextOf(req)); }

  httpserver::Response Serve(const httpserver::Request& req, httpserver::Body& body, httpserver::Connection&) override {
    RequestContext c = contextOf(req);
    // A refused request still goes to the handler, with transportError set and its body unread, so
    // that the handler shapes the answer.
    if (req.refusal) {
      c.transportError = HTTPError{req.refusal->status, req.refusal->message};
    } else {
      auto all = body.ReadAll(maxBodyBytes_);
      if (!all) return Malformed(400);
      c.body = std::move(*all);
    }

    handler_(c);

    httpserver::Response r;
    // A handler that returns with a status of 0 or less is answered with 500.
    r.status = c.response.status > 0 ? c.response.status : 500;
    for (const auto& [name, value] : c.response.headers.Entries()) {
      if (!EqualFold(name, "Content-Length")) r.headers.emplace_back(name, value);
    }
    r.body = std::move(c.response.body);
    return r;
  }

  // A head that could not be read (malformed, too long) gets a message.
  httpserver::Response Malformed(int status) override {
    httpserver::Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    r.body = jsonMessage(httpserver::ReasonPhrase(status));
    r.close = true;
    return r;
  }

 private:
  RequestHandler handler_;
  HeadPolicy policy_;
  size_t maxBodyBytes_;
};

httpserver::ServerLimits serverLimits(const HTTPServerLimits& l) {
  httpserver::ServerLimits limits;
  limits.head.maxHeadBytes = l.maxHeaderBytes;
  limits.head.maxFields = l.maxHeaderFields;
  limits.head.methods = kMethods;
  limits.io.ioTimeout = l.writeTimeout;
  limits.readHeaderTimeout = l.readHeaderTimeout;
  limits.readBodyTimeout = l.readBodyTimeout;
  limits.idleTimeout = l.idleTimeout;
  limits.maxBodyBytes = l.maxBodyBytes;
  limits.bufferBodyBytes = l.maxBodyBytes;
  limits.acceptChunked = false;
  limits.maxWorkers = l.threads;
  limits.maxRequestsPerConnection = l.maxRequestsPerConnection;
  return limits;
}

}  // namespace

class HTTPServer::Impl {
 public:
  explicit Impl(const HTTPServerLimits& limits) : api(limits.maxBodyBytes) {}

  APIHandler api;
  // Declared after api, and so destroyed before it: the server was given api as its handler.
  std::unique_ptr<httpserver::Server> server;
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HTTPServer::~HTTPServer() = default;

Result<std::unique_ptr<HTTPServer>> HTTPServer::Listen(const std::string& portText, HTTPServerLimits limits) {
  auto port = parsePort(portText);
  if (!port) return port.error();
  auto listener = httpserver::Listener::AllAddresses(*port);
  if (!listener) return listener.error();
  // On the heap, so that api keeps its address when impl moves into the HTTPServer.
  auto impl = std::make_unique<Impl>(limits);
  auto server = httpserver::Server::New(std::move(*listener), impl->api, serverLimits(limits));
  if (!server) return server.error();
  impl->server = std::move(*server);
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

const std::string& HTTPServer::Addr() const { return impl_->server->Addr(); }
int HTTPServer::Port() const { return impl_->server->Port(); }

Result<void> HTTPServer::Serve(RequestHandler handler, HeadPolicy policy) {
  impl_->api.Set(std::move(handler), std::move(policy));
  impl_->server->Run();
  return Ok();
}

void HTTPServer::Close() { impl_->server->Stop(); }

}  // namespace halvo::api
