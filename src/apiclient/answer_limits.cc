#include "apiclient/answer_limits.h"

#include <algorithm>

namespace halvo::apiclient {

namespace {

// The shortest a file's entries in an inventory request can be: its size
// ("a":0,) and its hash ("a":"0123456789abcdef",).
constexpr size_t kMinFileRequestBytes = 29;
// The longest a file's entry in the answer's transfer list can be: its
// relative path (counted in the request) and a destination path of at most
// PATH_MAX bytes, quoted and separated.
constexpr size_t kMaxFileAnswerBytes = 4096 + 8;

}  // namespace

size_t InventoryAnswerBytes(size_t requestBytes) {
  const size_t files = requestBytes / kMinFileRequestBytes;
  if (files > kMaxAnswerBytes / kMaxFileAnswerBytes) return kMaxAnswerBytes;
  const size_t bytes = kRecordAnswerBytes + 2 * std::min(requestBytes, kMaxAnswerBytes) + files * kMaxFileAnswerBytes;
  return std::min(bytes, kMaxAnswerBytes);
}

Result<HttpRequest> LimitAnswer(Result<HttpRequest> req, size_t bytes) {
  if (req) req->maxAnswerBytes = bytes;
  return req;
}

RequestEditorFn WithAnswerLimit(size_t bytes) {
  return [bytes](const Context&, HttpRequest& req) -> Result<void> {
    req.maxAnswerBytes = bytes;
    return Ok();
  };
}

}  // namespace halvo::apiclient
