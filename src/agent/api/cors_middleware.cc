/*
 * Answers CORS preflights itself and adds the cross-origin headers to other requests before
 * passing them on. The configured lists are joined once, when the middleware is built, and the
 * result is shared read-only by all requests.
 */
#include <string>

#include "agent/api/middleware.h"

namespace halvo::api {

namespace {

// {"GET", "PUT"} becomes "GET,PUT". An empty list gives an empty string, which the code below
// tests to leave out the expose header or to choose the allowed headers.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

}  // namespace

CORSConfig AgentCORSConfig() {
  CORSConfig c;
  c.AllowOrigins = {"*"};
  c.AllowMethods = {"POST", "GET", "OPTIONS", "PUT", "DELETE"};
  c.AllowHeaders = {"Authorization", "Content-Length", "X-CSRF-Token", "Content-Type", "Access-Control-Allow-Origin",
                    "Access-Control-Allow-Headers", "Access-Control-Allow-Methods", "Connection", "Origin",
                    "X-Requested-With"};
  c.AllowCredentials = true;
  c.ExposeHeaders = {"Content-Length", "Access-Control-Allow-Origin", "Access-Control-Allow-Headers"};
  // In seconds, as Access-Control-Max-Age counts: 172800 / 3600 = 48 hours.
  c.MaxAge = 172800;
  return c;
}

MiddlewareFunc CORSWithConfig(CORSConfig config) {
  struct Settings {
    std::vector<std::string> origins;
    std::string methods, headers, expose, maxAge;
    bool credentials;
  };
  auto s = std::make_shared<const Settings>(Settings{config.AllowOrigins, joined(config.AllowMethods),
                                                     joined(config.AllowHeaders), joined(config.ExposeHeaders),
                                                     config.MaxAge > 0 ? std::to_string(config.MaxAge) : "",
                                                     config.AllowCredentials});
  return [s](HandlerFunc next) -> HandlerFunc {
    return [s, next = std::move(next)](RequestContext& c) -> HandlerResult {
      Headers& out = c.response.headers;
      // Added before any branch, so answers without an Origin carry it too and caches keep the
      // variants apart.
      out.Add("Vary", "Origin");
      // A request the transport refused is answered with its refusal, by
      // the validation layer, even when it is an OPTIONS.
      const bool preflight = c.method == "OPTIONS" && !c.transportError;
      const std::string origin = c.headers.Get("Origin");
      std::string allowOrigin;
      if (!origin.empty()) {
        // The first match wins and the configured entry is what gets sent: a "*" entry answers
        // "*", not the caller's origin.
        for (const auto& o : s->origins) {
          if (o == "*" || o == origin) {
            allowOrigin = o;
            break;
          }
        }
      }
      // With no Origin, or one not listed, an ordinary request still runs but gets no allow
      // headers; withholding the answer from a page is the browser's part.
      if (allowOrigin.empty()) {
        if (!preflight) return next(c);
        return c.NoContent(204);
      }
      out.Set("Access-Control-Allow-Origin", allowOrigin);
      if (s->credentials) out.Set("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!s->expose.empty()) out.Set("Access-Control-Expose-Headers", s->expose);
        return next(c);
      }
      out.Set("Access-Control-Allow-Methods", s->methods);
      // A configured list wins; the headers the client asked for are echoed only when that list is
      // empty.
      if (!s->headers.empty()) {
        out.Set("Access-Control-Allow-Headers", s->headers);
      } else if (auto asked = c.headers.Get("Access-Control-Request-Headers"); !asked.empty()) {
        out.Set("Access-Control-Allow-Headers", asked);
      }
      if (!s->maxAge.empty()) out.Set("Access-Control-Max-Age", s->maxAge);
      // The preflight ends here: `next` is not called, so no inner layer or route sees it.
      return c.NoContent(204);
    };
  };
}

}  // namespace halvo::api
