// The HTTP request and answer that the generated clients build and read, and
// the one-operation sender interface they send through.
//
// Plain values: each call owns its request and answer. Header names compare
// without regard to case, as HTTP defines them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace halvo::apiclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive), or none.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  // Bounds the call: cancelling it, or its deadline passing, aborts the call.
  Context ctx = Context::Background();
  // The most answer bytes, after decoding, the call takes: a longer answer
  // stops the transfer and fails the call. 0: the sender's own limit.
  size_t maxAnswerBytes = 0;

  // Replaces every value of `name` with `value`.
  void SetHeader(const std::string& name, const std::string& value);
  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

struct HttpResponse {
  int statusCode = 0;
  // Code and reason phrase, "503 Service Unavailable". When the server sent
  // no reason phrase, the standard text of the code stands in.
  std::string status;
  Headers headers;
  // The whole body. The typed answers move it into their Body, so there it
  // is empty once an answer has been parsed.
  std::string body;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// "404 Not Found"; "599" for a code without a standard text.
std::string StatusLine(int code, std::string_view reason);

// Sends one request and returns the whole answer, or the error that stopped
// it (transport failure, cancelled context). A non-2xx status is no error.
// Implementations are safe to call from many threads at once.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<HttpResponse> Do(HttpRequest& req) = 0;
};

}  // namespace halvo::apiclient
