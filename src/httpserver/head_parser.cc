#include "httpserver/head_parser.h"

#include <algorithm>
#include <cstring>

namespace halvo::httpserver {

namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Control characters, the space, DEL and non-ASCII bytes fail first. That also keeps a NUL
    // from strchr, which would find it at the end of the list.
    if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// Field values may hold visible characters, spaces, tabs and bytes above
// 127; never other control characters.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return (c < ' ' && c != '\t') || c == 127; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

HeadScanner::State HeadScanner::Scan(std::string_view pending) {
  for (; scanned_ < pending.size(); ++scanned_) {
    if (pending[scanned_] != '\n') continue;
    size_t length = withoutCR(pending.substr(lineStart_, scanned_ - lineStart_)).size();
    if (length == 0) {
      headBytes_ = scanned_ + 1;
      return State::kComplete;
    }
    // lines_ is still 0 on the request line, which is how its refusal is told from a field's.
    if (length > limits_->maxLineBytes) return refuse(lines_ == 0 ? 414 : 400);
    // The request line is not a field.
    if (lines_++ > limits_->maxFields) return refuse(431);
    lineStart_ = scanned_ + 1;
    if (lineStart_ > limits_->maxHeadBytes) return refuse(431);
  }
  if (pending.size() > limits_->maxHeadBytes) return refuse(431);
  // The unfinished line may end in a CR whose LF is still to come, hence the extra byte: with
  // maxLineBytes 8192, 8193 bytes wait and 8194 are refused.
  if (pending.size() - lineStart_ > limits_->maxLineBytes + 1) return refuse(lines_ == 0 ? 414 : 400);
  return State::kMore;
}

Result<Request> ParseHead(std::string_view head, const HeadLimits& limits) {
  const Error bad("400");
  Request request;
  size_t lineEnd = head.find('\n');
  std::string_view line = withoutCR(head.substr(0, lineEnd));
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return bad;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  if (!isToken(request.method) || request.target.empty() || request.target.find_first_of(" \t") != std::string::npos) {
    return bad;
  }
  if (!limits.methods.empty() &&
      std::find(limits.methods.begin(), limits.methods.end(), request.method) == limits.methods.end()) {
    return bad;
  }
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return bad;
  if (!isFieldValue(request.target)) return bad;

  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 1);
  while (!rest.empty()) {
    auto next = rest.find('\n');
    std::string_view field = withoutCR(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (field.empty()) break;  // the blank line that ends the head
    auto colon = field.find(':');
    // A line that starts with white space would continue the previous
    // field (obsolete folding): refused, as are names with white space.
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return bad;
    std::string_view value = trim(field.substr(colon + 1));
    if (!isFieldValue(value)) return bad;
    request.headers.Add(std::string(field.substr(0, colon)), std::string(value));
  }
  // Without exactly one Host, proxies and servers could each take another
  // one for the request's authority.
  if (request.version == "HTTP/1.1" && request.headers.Values("Host").size() != 1) return bad;
  return request;
}

}  // namespace halvo::httpserver
