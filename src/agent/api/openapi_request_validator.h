// Validates HTTP requests against an OpenAPI 3.0 document: finds the
// operation, evaluates its security requirements through an authentication
// callback, checks parameters and the request body, and fills the document's
// defaults into the request. Nothing about particular routes or schemas is
// written here; everything comes from the document.
//
// A RequestValidator is immutable; ValidateRequest may run on many threads
// at once (the callback must allow that too).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/api/openapi_document.h"
#include "agent/api/openapi_route.h"
#include "agent/api/query_params.h"
#include "common/result.h"
#include "httpserver/headers.h"

namespace halvo::api::openapi {

// The parts of a request that validation reads and may complete.
struct RequestInput {
  std::string method;
  std::string path;  // percent-decoded, without query
  QueryParams query;
  std::optional<std::string> queryError;  // the query string could not be parsed
  httpserver::Headers headers;
  std::string body;
};

struct AuthenticationInput {
  const std::string& schemeName;
  const Json& scheme;  // components/securitySchemes/<schemeName>
  const std::vector<std::string>& scopes;
  const RequestInput& request;
};

// Ok when the request satisfies the scheme; the error text says why not.
using AuthenticationFunc = std::function<Result<void>(const AuthenticationInput&)>;

struct ValidationOptions {
  AuthenticationFunc authenticate;
};

enum class ValidationErrorKind {
  kRequest,   // a parameter, the body or its content type
  kSecurity,  // no security requirement was satisfied
  kOther,
};

struct ValidationError {
  ValidationErrorKind kind;
  std::string text;
};

class RequestValidator {
 public:
  RequestValidator(std::shared_ptr<const Document> doc, ValidationOptions options);

  std::variant<Route, RouteError> FindRoute(const std::string& method, const std::string& path) const;

  // Checks, in this order, security, parameters (in document order) and
  // the body, and reports only the first error. Missing parameters with a
  // default are added to `request` (query parameters at the end of the
  // query, headers at the end of the headers); body defaults are written
  // into `request.body` as re-encoded JSON.
  std::optional<ValidationError> ValidateRequest(const Route& route, RequestInput& request) const;

  // The security check of ValidateRequest alone, for a request whose body
  // has not been read yet.
  std::optional<ValidationError> ValidateSecurity(const Route& route, const RequestInput& request) const {
    return checkSecurity(route.operation->security, request);
  }
  // The document's own security requirements, for a request that matches
  // no operation.
  std::optional<ValidationError> ValidateDocumentSecurity(const RequestInput& request) const {
    return checkSecurity(doc_->Security(), request);
  }

 private:
  std::optional<ValidationError> checkSecurity(const std::vector<SecurityRequirement>& security,
                                               const RequestInput& request) const;
  std::optional<ValidationError> checkParameter(const Parameter& p, const Route& route, RequestInput& request) const;
  std::optional<ValidationError> checkBody(const Operation& op, RequestInput& request) const;

  std::shared_ptr<const Document> doc_;
  RouteFinder routes_;
  ValidationOptions options_;
};

}  // namespace halvo::api::openapi
