/*
 * Cuts a remote path into segments and builds percent-encoded URL paths from segments. Each
 * segment is encoded by itself, so the "/" that EncodePath puts before a segment stays a
 * separator, while one inside a segment becomes %2F.
 */
#include "agent/remote/remote_path.h"

#include "common/bounded_text.h"

namespace halvo::remote {

Result<std::vector<std::string>> SplitRemotePath(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 0;
  // The "<=" admits one last, empty piece when the path is empty or ends in "/"; it is dropped,
  // and start then passes the size. "/a/./b" yields "a" and "b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    if (segment == "..") return Error("invalid remote path " + QuotedText(path) + ": \"..\" is not allowed");
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = end + 1;
  }
  return segments;
}

std::string EncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // The bytes must be unsigned: a negative char would give a negative index into kHex. Byte 0xC3
  // splits into 12 and 3 and becomes "%C3".
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string EncodePath(const std::vector<std::string>& segments) {
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += EncodeSegment(s);
  }
  return out;
}

}  // namespace halvo::remote
