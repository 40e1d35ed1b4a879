/*
 * Finds a request's route by a linear scan over exact paths and runs it inside the middleware;
 * ServeHTTP builds the chain anew for each request.
 */
#include "agent/api/router.h"

namespace halvo::api {

void Router::Add(const std::string& method, const std::string& path, HandlerFunc handler) {
  routes_.push_back(RouteEntry{method, path, std::move(handler)});
}

HandlerResult Router::dispatch(RequestContext& c) const {
  bool pathKnown = false;
  for (const auto& r : routes_) {
    // The scan goes on after a path match with another method, since one path may have an entry
    // per method.
    if (r.path != c.path) continue;
    pathKnown = true;
    if (r.method == c.method) return r.handler(c);
  }
  if (pathKnown) return HTTPError{405, "Method Not Allowed"};
  return HTTPError{404, "Not Found"};
}

void Router::ServeHTTP(RequestContext& c) const {
  HandlerFunc chain = [this](RequestContext& ctx) { return dispatch(ctx); };
  // Wrapping starts with the last layer, so the first one added ends up outermost.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) chain = (*it)(std::move(chain));
  if (auto err = chain(c)) DefaultHTTPErrorHandler(*err, c);
}

}  // namespace halvo::api
