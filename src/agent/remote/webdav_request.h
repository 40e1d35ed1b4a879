// Single WebDAV exchanges (PUT, MKCOL) over a pooled CurlSession.
//
// Each call sends one request and gives back the server's answer, or why
// there is none and whether another attempt could help. A cancelled context
// ends the exchange at once with ctx.Err(). Thread-compatible: one session
// per call, used by that call only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/remote/upload_limiter.h"
#include "apiclient/curl_session.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::remote {

using apiclient::CurlSession;

struct HttpAnswer {
  long status = 0;
  std::string reason;  // from the status line, may be empty

  bool Success() const { return status >= 200 && status < 300; }
  // "507 Insufficient Storage", or the bare code when the line has no text.
  std::string StatusText() const;
};

struct Exchange {
  std::optional<HttpAnswer> answer;
  Error error;             // when there is no answer
  bool transient = false;  // when there is no answer: another attempt may work
};

// A local file sent as the request body, read from `fd` as the request goes
// (never loaded whole). Exactly `size` bytes are sent; a file that ends
// sooner fails the exchange (transiently: it changed while being sent).
// With a limiter, every byte is drawn from it before it goes out.
struct BodySource {
  int fd = -1;
  int64_t size = 0;
  std::string path;  // for error texts
  UploadLimiter* limiter = nullptr;
};

// Called with the number of body bytes sent since the previous call.
using SentCallback = std::function<void(int64_t)>;

Exchange SendPut(const Context& ctx, CurlSession& session, const std::string& url, const BodySource& body,
                 const SentCallback& onSent);
Exchange SendMkcol(const Context& ctx, CurlSession& session, const std::string& url);

}  // namespace halvo::remote
