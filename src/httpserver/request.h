// One HTTP/1.1 request head as it was sent, and the limits its parsing
// keeps to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpserver/headers.h"

namespace halvo::httpserver {

struct HeadLimits {
  size_t maxHeadBytes = 64 * 1024;  // request line and every field: 431 past it
  size_t maxFields = 100;           // 431 past it
  size_t maxLineBytes = 8192;       // one field line: 400; the request line: 414
  // Methods accepted (400 for any other); empty: any token.
  std::vector<std::string> methods;
};

// An answer decided before the handler reads anything of the body.
struct Refusal {
  int status;
  std::string message;
};

struct Request {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  Headers headers;  // names as sent, values trimmed
  std::string remoteIP;
  // Set when the server or the handler's Admit refused the request; the
  // body is then left unread and the connection closes after the answer.
  std::optional<Refusal> refusal;

  // The first value of a header, by case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const { return headers.Find(name); }
  bool Expects100Continue() const;
  bool WantsClose() const;
};

}  // namespace halvo::httpserver
