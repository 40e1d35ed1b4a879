/*
 * Turns a Response into bytes on the connection. ResponseHead builds the status line, the
 * handler's headers and the ones the server adds; WriteResponse sends that head, then the body
 * from the string or from the stream callback. A failed write ends the answer there and its error
 * goes to the caller.
 */
#include "httpserver/response.h"

#include <fmt/format.h>

namespace halvo::httpserver {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 423: return "Locked";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    // A code without a case is named by its range: 418 gives "Client Error", 504 "Server Error".
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

std::string ResponseHead(const Response& r, bool keepAlive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonPhrase(r.status));
  for (const auto& [name, value] : r.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // The body string is measured only when it is what gets sent; a stream or a HEAD answer relies
  // on the declared length.
  uint64_t length = r.stream || r.headOnly ? r.contentLength : r.body.size();
  // 1xx, 204 and 304 answers carry no length.
  if (r.status >= 200 && r.status != 204 && r.status != 304) head += fmt::format("Content-Length: {}\r\n", length);
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

Result<void> WriteResponse(Connection& connection, const Response& r, bool keepAlive) {
  std::string head = ResponseHead(r, keepAlive);
  // Tested before `stream`, so a HEAD answer never runs it.
  if (r.headOnly) return connection.Write(head);
  if (!r.stream) {
    // One write for head and body: no wait for the peer's delayed ACK.
    head += r.body;
    return connection.Write(head);
  }
  auto sent = connection.Write(head);
  if (!sent) return sent;
  // The head has promised contentLength bytes, so the callback must write exactly that many, or
  // the peer loses track of where the next answer starts.
  return r.stream(connection);
}

}  // namespace halvo::httpserver
