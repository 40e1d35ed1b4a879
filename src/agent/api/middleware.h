// The API's middleware layers, in the order the router uses them:
// cross-origin rules, gzip compression, the request log, request validation.
// Each layer is stateless apart from its settings; all are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/api/openapi_request_validator.h"
#include "agent/api/request_context.h"
#include "common/writer.h"

namespace halvo::api {

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::vector<std::string> ExposeHeaders;
  int MaxAge = 0;  // seconds
};

// The agent's settings: every origin, the five methods, the header list,
// credentials, the exposed headers and two days of preflight caching.
CORSConfig AgentCORSConfig();

// Adds "Vary: Origin" to every response and answers every OPTIONS request
// itself with 204. With an Origin header an allowed origin is answered with
// Access-Control-Allow-Origin (the wildcard stays "*") and, when set,
// Access-Control-Allow-Credentials; a preflight adds the methods, headers and
// max age, any other answer the exposed headers.
MiddlewareFunc CORSWithConfig(CORSConfig config);

// Adds "Vary: Accept-Encoding" to every response and gzips the body when the
// request's Accept-Encoding mentions gzip.
MiddlewareFunc Gzip();

// After each request writes one JSON line to `out` with time, id,
// remote_ip, host, method, uri, user_agent, status, error, latency (ns),
// latency_human, bytes_in and bytes_out. An error from the inner layers is
// answered here, so the line shows the status that was sent.
MiddlewareFunc RequestLogger(std::shared_ptr<Writer> out);

// Validates each request against the document and fills in its defaults:
// 400 with the lookup's reason when no route matches, 400 with the first
// line of the error for a bad parameter, body or content type, 403 for a
// failed security requirement, 500 for anything else.
MiddlewareFunc RequestValidation(std::shared_ptr<const openapi::Document> doc, openapi::ValidationOptions options);

// The security part of RequestValidation for a request whose body has not
// been read: the same 403 and text, so that the transport can refuse the
// request before taking its body. A request without a route is held to the
// document's own security requirements.
std::function<std::optional<HTTPError>(const RequestContext&)> RequestSecurityCheck(
    std::shared_ptr<const openapi::Document> doc, openapi::ValidationOptions options);

// A duration in its largest fitting units: "0s", "850ns", "1.5µs", "2.000001ms", "1m30s".
std::string DurationText(std::chrono::nanoseconds d);
// RFC 3339 local time with nanoseconds, trailing zeros of the fraction
// dropped: "2024-05-01T10:00:00.25+02:00" ("Z" for UTC).
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace halvo::api
