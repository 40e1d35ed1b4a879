/*
 * Answers two questions about a parsed head, whether the client waits for a 100 Continue and
 * whether it wants the connection closed.
 */
#include "httpserver/request.h"

namespace halvo::httpserver {

namespace {

bool containsFolded(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

bool Request::Expects100Continue() const {
  auto expect = Header("Expect");
  return version == "HTTP/1.1" && expect && EqualFold(*expect, "100-continue");
}

bool Request::WantsClose() const {
  std::string value = Header("Connection").value_or("");
  // HTTP/1.0 closes unless asked to keep alive; HTTP/1.1 stays open unless told "close".
  if (version == "HTTP/1.0") return !containsFolded(value, "keep-alive");
  return containsFolded(value, "close");
}

}  // namespace halvo::httpserver
