// The API's router: middleware layers around a table of routes matched by
// method and exact path.
//
// Configure it (Use, Add) before serving; ServeHTTP may then run on many
// threads at once.
#pragma once

#include <string>
#include <vector>

#include "agent/api/request_context.h"

namespace halvo::api {

class Router {
 public:
  // The first layer added is the outermost: every request passes the layers
  // in the order they were added.
  void Use(MiddlewareFunc middleware) { middleware_.push_back(std::move(middleware)); }
  void Add(const std::string& method, const std::string& path, HandlerFunc handler);

  // Passes the request through the layers to its route. A path without a
  // route is 404 "Not Found", a known path with another method 405 "Method
  // Not Allowed". An error that comes out of the chain is answered by
  // DefaultHTTPErrorHandler.
  void ServeHTTP(RequestContext& c) const;

  struct RouteEntry {
    std::string method;
    std::string path;
    HandlerFunc handler;
  };
  const std::vector<RouteEntry>& Routes() const { return routes_; }

 private:
  HandlerResult dispatch(RequestContext& c) const;

  std::vector<MiddlewareFunc> middleware_;
  std::vector<RouteEntry> routes_;
};

}  // namespace halvo::api
