#include "apiclient/url.h"

#include <curl/curl.h>

#include <memory>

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

Error ParseError(std::string_view text, std::string_view why) {
  return Error("parse \"" + std::string(text) + "\": " + std::string(why));
}

// Refuses what is not an absolute "scheme://authority..." URL, with texts
// that say which part is wrong; libcurl's own checks come after.
Result<void> CheckServerURL(std::string_view text) {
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
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//" || rest.size() == 2 || rest.find_first_of("/?#", 2) == 2) {
    return ParseError(text, "missing host");
  }
  return Ok();
}

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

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
  if (auto ok = CheckServerURL(server); !ok) return ok.error();
  CurlURL url(curl_url(), curl_url_cleanup);
  if (!url) return ParseError(server, "out of memory");
  // Any scheme is taken, as the server text says it; only http(s) is ever sent.
  const std::string serverText(server);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, serverText.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return ParseError(server, curl_url_strerror(rc));
  }
  // Set on a URL that has one, a relative reference is resolved against it
  // (RFC 3986): "./backup" replaces the last segment of the server's path,
  // which is empty when the server ends with "/".
  std::string reference(operationPath);
  if (!reference.empty() && reference.front() == '/') reference.insert(0, ".");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return ParseError(reference, curl_url_strerror(rc));
  }
  // The server's own query and fragment play no part; the query is written
  // here, in form encoding, which libcurl does not do.
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* resolved = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0); rc != CURLUE_OK) {
    return ParseError(server, curl_url_strerror(rc));
  }
  std::string out(resolved);
  curl_free(resolved);
  if (!query.empty()) out += "?" + query.Encode();
  return out;
}

}  // namespace halvo::apiclient
