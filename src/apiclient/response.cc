/*
 * Splits a raw answer into its body and the rest, and tests whether its Content-Type declares
 * JSON.
 */
#include "apiclient/response.h"

namespace halvo::apiclient {

void TakeRawResponse(HttpResponse raw, ResponseBase& out) {
  out.Body = std::move(raw.body);
  // A moved-from string may still hold text, so it is emptied before the rest is stored.
  raw.body.clear();
  out.HTTPResponse = std::move(raw);
}

bool HasJSONContent(const HttpResponse& resp) {
  auto type = resp.Header("Content-Type");
  return type && type->find("json") != std::string::npos;
}

}  // namespace halvo::apiclient
