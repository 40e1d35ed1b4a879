// An answer as a handler builds it, and how it goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "httpserver/connection.h"
#include "httpserver/headers.h"

namespace halvo::httpserver {

struct Response {
  int status = 200;
  // Written as given; Content-Length and "Connection: close" are the
  // server's to write.
  Headers headers;
  std::string body;
  // When set, writes `contentLength` bytes of body after the head (a file).
  std::function<Result<void>(Connection&)> stream;
  uint64_t contentLength = 0;  // of `stream`, or of what HEAD describes
  bool headOnly = false;       // HEAD: Content-Length describes a body not sent
  bool close = false;          // end the connection after answering
  bool abandon = false;        // end it without answering
};

// The status line and header block, with Content-Length and, when
// `keepAlive` is false, "Connection: close".
std::string ResponseHead(const Response& r, bool keepAlive);

Result<void> WriteResponse(Connection& connection, const Response& r, bool keepAlive);

}  // namespace halvo::httpserver
