// One HTTP request as the API's router, middleware and handlers see it, and
// the response they build. It knows nothing of sockets, so handlers can be
// driven directly in tests.
//
// A RequestContext belongs to the one thread that serves its request.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/api/query_params.h"
#include "httpserver/headers.h"
#include "httpserver/response.h"

namespace halvo::api {

// An answer that a handler or middleware hands back instead of writing it.
struct HTTPError {
  int status;
  std::string message;
};

// std::nullopt: the response has been written to the context.
using HandlerResult = std::optional<HTTPError>;

using httpserver::Headers;

class RequestContext {
 public:
  std::string method;
  std::string path;        // percent-decoded, without query
  std::string requestURI;  // the request target as sent
  QueryParams query;
  std::optional<std::string> queryError;  // the query string was malformed
  Headers headers;
  std::string body;
  std::string remoteIP;
  // Set by the transport when it could not take the request as sent (body
  // too large, a transfer coding it does not accept); answered before any
  // other check.
  std::optional<HTTPError> transportError;

  // Its status stays 0 until a handler writes one; the transport answers
  // 500 to a request that got none.
  httpserver::Response response{.status = 0};
  bool responded = false;  // a response has been written

  // Values that one layer leaves for the next ("access_token.Scopes").
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  std::optional<std::string> QueryParam(std::string_view name) const { return FirstQueryValue(query, name); }
  // The Content-Type's media type, lower case, without parameters.
  std::string MediaType() const;

  // The JSON writer: status, "application/json; charset=UTF-8", the JSON
  // text and a line break; indented by two spaces when the query has a
  // "pretty" parameter (any value). Bytes that are not UTF-8 in texts are
  // written as U+FFFD.
  HandlerResult JSON(int status, const nlohmann::json& body);
  // The same with the text JSONBody made of a body.
  HandlerResult JSONText(int status, std::string text);
  // The text the JSON writer sends for `body`.
  static std::string JSONBody(const nlohmann::json& body, bool pretty);
  // Whether the JSON writer indents here.
  bool Pretty() const { return QueryParam("pretty").has_value(); }
  HandlerResult NoContent(int status);

 private:
  std::map<std::string, std::any> values_;
};

using HandlerFunc = std::function<HandlerResult(RequestContext&)>;
// Wraps the rest of the chain.
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc next)>;

// Writes `err` as its status and {"message": text}, unless a response has
// already been written.
void DefaultHTTPErrorHandler(const HTTPError& err, RequestContext& c);

}  // namespace halvo::api
