/*
 * Builds the head as one string and sends it with whatever body the answer has: none for headOnly,
 * the buffered one, or what `stream` writes itself.
 */
#include "httpserver/response.h"

#include <fmt/format.h>

#include "common/status_text.h"

namespace halvo::httpserver {

std::string ResponseHead(const Response& r, bool keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonPhrase(r.status));
  for (const auto& [name, value] : r.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // A streamed or HEAD answer states its length in contentLength; otherwise the body is measured,
  // so an empty one gives "Content-Length: 0".
  uint64_t length = r.stream || r.headOnly ? r.contentLength : r.body.size();
  // 1xx, 204 and 304 answers carry no length.
  if (r.status >= 200 && r.status != 204 && r.status != 304) head += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

Result<void> WriteResponse(Connection& connection, const Response& r, bool keepAlive) {
  std::string head = ResponseHead(r, keepAlive);
  if (r.headOnly) return connection.Write(head);
  if (!r.stream) {
    // One write for head and body: no wait for the peer's delayed ACK.
    head += r.body;
    return connection.Write(head);
  }
  auto sent = connection.Write(head);
  // The stream never starts if the head could not be sent.
  if (!sent) return sent;
  return r.stream(connection);
}

}  // namespace halvo::httpserver
