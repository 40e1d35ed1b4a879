// Single WebDAV reads (PROPFIND, GET) over a pooled CurlSession, their
// bodies handed on as they arrive.
//
// The body of a success (2xx) goes to the caller's callback piece by piece;
// the body of any other answer is dropped. A cancelled context ends the
// exchange at once with ctx.Err(). Thread-compatible: one session per call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/remote/webdav_request.h"

namespace halvo::remote {

// Takes the next piece of a success's body; an error ends the exchange
// with it.
using BodySink = std::function<Result<void>(std::string_view)>;

struct ReadExchange {
  std::optional<HttpAnswer> answer;
  std::optional<std::string> lastModified;  // the Last-Modified header, if any
  Error error;             // when there is no answer
  bool transient = false;  // when there is no answer: another attempt may work
  bool bodyStarted = false;  // the sink has been given at least one piece
};

// PROPFIND with the given Depth ("0" or "1"), asking for the properties a
// listing needs.
ReadExchange SendPropfind(const Context& ctx, CurlSession& session, const std::string& url, const char* depth,
                          const BodySink& sink);
ReadExchange SendGet(const Context& ctx, CurlSession& session, const std::string& url, const BodySink& sink);

}  // namespace halvo::remote
