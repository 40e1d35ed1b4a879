#include "agent/api/api_transport.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/api/query_params.h"
#include "common/status_text.h"

namespace halvo::api {

namespace {

// The methods the API answers (with 404 or 405 when it has no such route);
// others are not requests to it.
const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::string jsonMessage(std::string_view text) { return nlohmann::json{{"message", std::string(text)}}.dump() + "\n"; }

// An empty port, like "0", lets the system choose one.
Result<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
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
  std::string_view rawPath = target.substr(0, q);
  auto decoded = PercentDecode(rawPath, false);
  c.path = decoded ? *decoded : std::string(rawPath);
  if (q != std::string_view::npos) {
    auto parsed = ParseQuery(target.substr(q + 1));
    c.query = std::move(parsed.params);
    c.queryError = std::move(parsed.error);
  }
  c.headers = req.headers;
  c.remoteIP = req.remoteIP;
  return c;
}

bool announcesBody(const httpserver::Request& req) {
  auto length = req.Header("Content-Length");
  return req.Header("Transfer-Encoding") || (length && *length != "0");
}

}  // namespace

httpserver::ServerLimits APILimits() {
  httpserver::ServerLimits limits;
  limits.io.ioTimeout = std::chrono::seconds(10);
  limits.maxBodyBytes = 1 << 20;
  limits.maxRequestsPerConnection = 100;
  return limits;
}

std::optional<httpserver::Refusal> APIRequestHandler::Admit(const httpserver::Request& req) {
  if (policy_.key) {
    // Decided on the head alone, so that a caller without the key gets
    // nothing of the server's memory for its body.
    RequestContext c = contextOf(req);
    if (auto refused = policy_.key(c)) {
      if (announcesBody(req) || !policy_.open || !policy_.open(c)) {
        return httpserver::Refusal{refused->status, refused->message};
      }
    }
  }
  std::string encoding = req.Header("Content-Encoding").value_or("");
  if (!encoding.empty() && !httpserver::EqualFold(encoding, "identity")) {
    // Inflating it would need a limit on the inflated size; it is not
    // something a client of this API sends.
    return httpserver::Refusal{415, fmt::format("Content-Encoding {} is not accepted", encoding)};
  }
  return std::nullopt;
}

bool APIRequestHandler::Trusted(const httpserver::Request& req) { return policy_.key && !policy_.key(contextOf(req)); }

httpserver::Response APIRequestHandler::Serve(const httpserver::Request& req, httpserver::Body& body,
                                              httpserver::Connection&) {
  RequestContext c = contextOf(req);
  if (req.refusal) {
    c.transportError = HTTPError{req.refusal->status, req.refusal->message};
  } else {
    auto all = body.ReadAll(maxBodyBytes_);
    if (!all) return Malformed(400);
    c.body = std::move(*all);
  }

  handler_(c);

  httpserver::Response r = std::move(c.response);
  if (r.status <= 0) r.status = 500;
  // The server writes the length of what goes out.
  r.headers.Del("Content-Length");
  return r;
}

httpserver::Response APIRequestHandler::Malformed(int status) {
  httpserver::Response r;
  r.status = status;
  r.headers.Add("Content-Type", "application/json; charset=UTF-8");
  r.body = jsonMessage(ReasonPhrase(status));
  r.close = true;
  return r;
}

Result<std::unique_ptr<httpserver::Server>> ListenAPI(const std::string& portText, APIRequestHandler& handler,
                                                      httpserver::ServerLimits limits) {
  auto port = parsePort(portText);
  if (!port) return port.error();
  auto listener = httpserver::Listener::AllAddresses(*port);
  if (!listener) return listener.error();
  limits.head.methods = kMethods;
  limits.bufferBodyBytes = limits.maxBodyBytes;
  limits.acceptChunked = false;
  return httpserver::Server::New(std::move(*listener), handler, std::move(limits));
}

}  // namespace halvo::api
