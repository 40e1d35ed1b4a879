/*
 * Splits a raw query into decoded pairs and looks names up in them. ParseQuery cuts at "&" and the
 * first "=" and only then calls PercentDecode, so an escaped separator stays part of its text:
 * "a=b%26c" gives the value "b&c". The lookups scan the pairs in order and compare names exactly,
 * case included.
 */
#include "agent/api/query_params.h"

#include <fmt/format.h>

namespace halvo::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A digit beyond the end counts as invalid, so "%4" is an error. "%41" gives 4 * 16 + 1 =
      // 65, the letter A.
      int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error(fmt::format("invalid URL escape \"{}\"", text.substr(i, std::min<size_t>(3, text.size() - i))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  size_t i = 0;
  // After the last piece `i` is one past the size, which ends the loop.
  while (i <= raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view piece = raw.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = PercentDecode(piece.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string()) : PercentDecode(piece.substr(eq + 1), true);
    if (!name || !value) {
      if (!out.error) out.error = (!name ? name.error() : value.error()).text();
      continue;
    }
    out.params.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::optional<std::string> FirstQueryValue(const QueryParams& query, std::string_view name) {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> QueryValues(const QueryParams& query, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// Tests presence and not content, so "?a" and "?a=" both count for "a".
bool HasQueryParam(const QueryParams& query, std::string_view name) { return FirstQueryValue(query, name).has_value(); }

}  // namespace halvo::api
