/*
 * Scans the text once for control bytes and returns a plain copy when there are none; otherwise
 * builds the escaped text byte by byte.
 */
#include "common/control_escape.h"

#include <algorithm>

namespace halvo {

namespace {

// Takes an unsigned char because a signed one would make bytes from 0x80 up negative, and so below
// 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsControl(c)) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // High nibble first: 0x1b gives '1' (0x1b >> 4), then 'b' (0x1b & 0xf).
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace halvo
