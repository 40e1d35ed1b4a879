#include <variant>

#include "agent/api/middleware.h"

namespace halvo::api {

namespace {

// Without a line break find returns npos, and substr then takes the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

MiddlewareFunc RequestValidation(std::shared_ptr<const openapi::Document> doc, openapi::ValidationOptions options) {
  auto validator = std::make_shared<const openapi::RequestValidator>(std::move(doc), std::move(options));
  return [validator](HandlerFunc next) -> HandlerFunc {
    return [validator, next = std::move(next)](RequestContext& c) -> HandlerResult {
      if (c.transportError) return *c.transportError;
      auto found = validator->FindRoute(c.method, c.path);
      if (auto* err = std::get_if<openapi::RouteError>(&found)) {
        // Route errors of the other kinds become 400 here, so such requests do not reach the
        // router's own 404 and 405.
        if (err->kind == openapi::RouteErrorKind::kOther) return HTTPError{500, "error validating route: " + err->text};
        return HTTPError{400, err->text};
      }
      openapi::RequestInput in;
      in.method = c.method;
      in.path = c.path;
      // Query, headers and body are moved to spare a copy of a large body. Until they are moved
      // back the context lacks them, so that has to happen before any return below: an outer
      // RequestLogger still reads the headers of a refused request.
      in.query = std::move(c.query);
      in.queryError = c.queryError;
      in.headers = std::move(c.headers);
      in.body = std::move(c.body);
      auto invalid = validator->ValidateRequest(std::get<openapi::Route>(found), in);
      // Back into the context, with the defaults that were filled in.
      c.query = std::move(in.query);
      c.headers = std::move(in.headers);
      c.body = std::move(in.body);
      if (invalid) {
        // Each of the three kinds returns, so only a valid request gets to `next`. Only kRequest
        // texts are cut to their first line.
        switch (invalid->kind) {
          case openapi::ValidationErrorKind::kRequest: return HTTPError{400, firstLine(invalid->text)};
          case openapi::ValidationErrorKind::kSecurity: return HTTPError{403, invalid->text};
          case openapi::ValidationErrorKind::kOther: return HTTPError{500, "error validating request: " + invalid->text};
        }
      }
      return next(c);
    };
  };
}

std::function<std::optional<HTTPError>(const RequestContext&)> RequestSecurityCheck(
    std::shared_ptr<const openapi::Document> doc, openapi::ValidationOptions options) {
  auto validator = std::make_shared<const openapi::RequestValidator>(std::move(doc), std::move(options));
  return [validator](const RequestContext& c) -> std::optional<HTTPError> {
    auto found = validator->FindRoute(c.method, c.path);
    openapi::RequestInput in;
    in.method = c.method;
    in.path = c.path;
    in.query = c.query;
    in.headers = c.headers;
    // A request without a route needs the key as well: what the API
    // answers it (which route exists, which method) is for keyed callers.
    auto* route = std::get_if<openapi::Route>(&found);
    auto invalid = route ? validator->ValidateSecurity(*route, in) : validator->ValidateDocumentSecurity(in);
    if (invalid && invalid->kind == openapi::ValidationErrorKind::kSecurity) return HTTPError{403, invalid->text};
    return std::nullopt;
  };
}

}  // namespace halvo::api
