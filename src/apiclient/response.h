// Typed answers: the raw answer plus one decoded slot per documented status.
//
// An answer record owns the bytes that were read. Slots are filled only when
// the status equals the slot's code and the Content-Type contains "json"; a
// body that then does not decode fails the call.
#pragma once

#include <optional>
#include <string>

#include "apiclient/http.h"
#include "common/json/json.h"
#include "common/result.h"

namespace halvo::apiclient {

struct ResponseBase {
  // Every byte of the body.
  std::string Body;
  // The answer: status line and headers; its body has moved to Body.
  std::optional<HttpResponse> HTTPResponse;

  // "200 OK"; "" without an answer.
  std::string Status() const { return HTTPResponse ? HTTPResponse->status : std::string(); }
  // 0 without an answer.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->statusCode : 0; }
};

// Moves the raw answer into `out` (Body and HTTPResponse).
void TakeRawResponse(HttpResponse raw, ResponseBase& out);

// The first Content-Type value contains "json" (case-sensitive, parameters
// such as "; charset=utf-8" allowed).
bool HasJSONContent(const HttpResponse& resp);

// Decodes the body into `slot` when the answer has status `code` and a JSON
// Content-Type. Returns true when it matched (so later slots are skipped),
// false when not, or the decoding error.
template <typename T>
Result<bool> DecodeSlot(const ResponseBase& resp, int code, std::optional<T>& slot) {
  if (!resp.HTTPResponse || resp.HTTPResponse->statusCode != code || !HasJSONContent(*resp.HTTPResponse)) return false;
  auto decoded = json::Decode<T>(resp.Body);
  if (!decoded) return decoded.error();
  slot = std::move(*decoded);
  return true;
}

template <typename T>
struct Slot {
  int code;
  std::optional<T>& value;
};
template <typename T>
Slot<T> At(int code, std::optional<T>& value) {
  return Slot<T>{code, value};
}

// The documented slots of one operation, in the order they are listed; the
// first that matches is decoded, the rest stay empty.
template <typename... T>
Result<void> DecodeSlots(const ResponseBase& resp, Slot<T>... slots) {
  Result<void> result;
  bool matched = false;
  auto one = [&](auto& slot) {
    if (matched || !result) return;
    auto m = DecodeSlot(resp, slot.code, slot.value);
    if (!m) {
      result = m.error();
    } else {
      matched = *m;
    }
  };
  (one(slots), ...);
  return result;
}

}  // namespace halvo::apiclient
