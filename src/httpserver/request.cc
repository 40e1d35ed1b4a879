/*
 * Looks up request headers by name and tells from them whether the client waits for a 100 Continue
 * and whether it wants the connection closed, comparing names and words with ASCII letters folded
 * whatever the locale.
 */
#include "httpserver/request.h"

namespace halvo::httpserver {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsFolded(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFoldASCII(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Request::Expects100Continue() const {
  auto expect = Header("Expect");
  // An HTTP/1.0 client does not know 1xx answers, so its Expect is ignored.
  return version == "HTTP/1.1" && expect && EqualFoldASCII(*expect, "100-continue");
}

bool Request::WantsClose() const {
  std::string value = Header("Connection").value_or("");
  // The default depends on the version: HTTP/1.0 closes unless asked to stay, HTTP/1.1 stays
  // unless asked to close.
  if (version == "HTTP/1.0") return !containsFolded(value, "keep-alive");
  return containsFolded(value, "close");
}

}  // namespace halvo::httpserver
