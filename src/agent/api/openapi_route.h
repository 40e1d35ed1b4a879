// Finds the operation of an OpenAPI document that a request's method and
// path name. Servers are matched by the path part of their URL only, so any
// host matches; the document's "/" server means no base path.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/api/openapi_document.h"
#include "common/result.h"

namespace halvo::api::openapi {

struct Route {
  std::shared_ptr<const Document> document;  // keeps `operation` alive
  const Operation* operation = nullptr;
  std::map<std::string, std::string> pathParams;  // raw (undecoded) segments
};

enum class RouteErrorKind {
  kNoMatchingOperation,  // "no matching operation was found"
  kMethodNotAllowed,     // "method not allowed"
  kOther,
};

struct RouteError {
  RouteErrorKind kind;
  std::string text;
};

class RouteFinder {
 public:
  explicit RouteFinder(std::shared_ptr<const Document> doc);

  // `path` is the request's path, already percent-decoded, without query.
  // A template segment "{name}" matches one non-empty segment; a literal
  // segment beats a template segment at the same place.
  std::variant<Route, RouteError> FindRoute(const std::string& method, const std::string& path) const;

 private:
  std::shared_ptr<const Document> doc_;
  std::vector<std::string> basePaths_;
};

// The path of a server URL ("http://host:1/v1/" -> "/v1", "/" -> ""), with
// every trailing "/" removed.
Result<std::string> ServerBasePath(const std::string& url);

}  // namespace halvo::api::openapi
