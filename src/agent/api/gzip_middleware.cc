/*
 * Runs the inner layers, renders an error they return into the response, then compresses the
 * finished body if the client accepts gzip.
 */
#include "common/gzip.h"
#include "agent/api/middleware.h"

namespace halvo::api {

namespace {

bool acceptsGzip(const RequestContext& c) {
  for (const auto& v : c.headers.Values("Accept-Encoding")) {
    if (v.find("gzip") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

MiddlewareFunc Gzip() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](RequestContext& c) -> HandlerResult {
      c.response.headers.Add("Vary", "Accept-Encoding");
      // Errors are answered here so that their bodies are compressed too.
      if (auto err = next(c)) DefaultHTTPErrorHandler(*err, c);
      httpserver::Response& r = c.response;
      // A Content-Encoding already set means the body is encoded, and a second pass would no
      // longer match that header.
      if (!acceptsGzip(c) || r.body.empty() || r.headers.Find("Content-Encoding")) return std::nullopt;
      auto zipped = GzipBytes(r.body);
      if (!zipped) return std::nullopt;  // sent as it is
      // This changes the body's length; APIRequestHandler::Serve later drops any Content-Length a
      // handler set.
      r.body = std::move(*zipped);
      r.headers.Set("Content-Encoding", "gzip");
      return std::nullopt;
    };
  };
}

}  // namespace halvo::api
