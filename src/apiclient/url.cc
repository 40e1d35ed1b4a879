#include "apiclient/url.h"

namespace halvo::apiclient {

namespace {

const char kHex[] = "0123456789ABCDEF";

// ASCII only, whatever the process locale says about other bytes.
bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

struct ParsedURL {
  std::string scheme;
  std::string authority;
  std::string path;
};

Error ParseError(std::string_view text, const char* why) {
  return Error("parse \"" + std::string(text) + "\": " + why);
}

// Splits an absolute URL "scheme://authority/path?query#fragment". The query
// and fragment of the server URL play no part in an operation's URL.
Result<ParsedURL> ParseServerURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return ParseError(text, "invalid character in URL");
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(static_cast<unsigned char>(text[0]))) {
    return ParseError(text, "missing protocol scheme");
  }
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = text[i];
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return ParseError(text, "invalid protocol scheme");
  }
  ParsedURL url;
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return ParseError(text, "missing host");
  rest.remove_prefix(2);
  size_t authorityEnd = rest.find_first_of("/?#");
  url.authority = std::string(rest.substr(0, authorityEnd));
  if (url.authority.empty()) return ParseError(text, "missing host");
  if (authorityEnd == std::string_view::npos) return url;
  rest.remove_prefix(authorityEnd);
  url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return url;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string PathParam(std::string_view value) { return EscapePathSegment(value); }
std::string PathParam(int64_t value) { return std::to_string(value); }
std::string PathParam(bool value) { return FormatBool(value); }

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

void QueryValues::AddEach(const std::string& key, const std::vector<std::string>& values) {
  for (const auto& v : values) Add(key, v);
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> OperationURL(std::string_view server, std::string_view operationPath, const QueryValues& query) {
  auto base = ParseServerURL(server);
  if (!base) return base.error();
  std::string reference(operationPath);
  if (!reference.empty() && reference.front() == '/') reference.insert(0, ".");
  // Merge (RFC 3986 section 5.2.3): the reference replaces the last segment
  // of the base path, which is empty when the server ends with "/".
  std::string merged;
  if (base->path.empty()) {
    merged = "/" + reference;
  } else {
    merged = base->path.substr(0, base->path.rfind('/') + 1) + reference;
  }
  std::string url = base->scheme + "://" + base->authority + RemoveDotSegments(merged);
  if (!query.empty()) url += "?" + query.Encode();
  return url;
}

}  // namespace halvo::apiclient
