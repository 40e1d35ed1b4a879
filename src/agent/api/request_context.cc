#include "agent/api/request_context.h"

#include <cctype>

namespace halvo::api {

std::string RequestContext::MediaType() const {
  std::string type = headers.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  size_t b = type.find_first_not_of(" \t");
  size_t e = type.find_last_not_of(" \t");
  type = b == std::string::npos ? "" : type.substr(b, e - b + 1);
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type;
}

std::string RequestContext::JSONBody(const nlohmann::json& body, bool pretty) {
  return body.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

HandlerResult RequestContext::JSON(int status, const nlohmann::json& body) { return JSONText(status, JSONBody(body, Pretty())); }

HandlerResult RequestContext::JSONText(int status, std::string text) {
  response.status = status;
  response.headers.Set("Content-Type", "application/json; charset=UTF-8");
  response.body = std::move(text);
  responded = true;
  return std::nullopt;
}

HandlerResult RequestContext::NoContent(int status) {
  response.status = status;
  response.body.clear();
  responded = true;
  return std::nullopt;
}

void DefaultHTTPErrorHandler(const HTTPError& err, RequestContext& c) {
  if (c.responded) return;
  (void)c.JSON(err.status, nlohmann::json{{"message", err.message}});
}

}  // namespace halvo::api
