#include "apiclient/http.h"

#include <algorithm>

#include "common/status_text.h"

namespace halvo::apiclient {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return std::nullopt;
}

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(name, value);
}

std::string StatusLine(int code, std::string_view reason) {
  std::string line = std::to_string(code);
  if (reason.empty()) reason = StatusText(code);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

}  // namespace halvo::apiclient
