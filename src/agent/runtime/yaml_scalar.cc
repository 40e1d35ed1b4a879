/*
 * Decides whether a text can stand as a plain YAML scalar and, if not, writes it in double quotes
 * with escapes. NeedsQuotes makes the decision, with LooksReserved catching words and numbers that
 * a reader would turn into another type. Escaping happens only on the quoted path, so a backslash
 * in a plain text is written unchanged.
 */
#include "agent/runtime/yaml_scalar.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

namespace halvo {

namespace {

bool LooksReserved(const std::string& text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* kWords[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ".inf", "-.inf",
                                 "+.inf", ".nan"};
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  // Anything a YAML reader might take for a number.
  static const std::regex kNumber(R"(^[-+]?(\d[\d_]*)?(\.\d*)?([eE][-+]?\d+)?$|^[-+]?0[xXoObB][0-9a-fA-F_]+$|^[-+]?\d[\d_]*(:[0-5]?\d)+(\.\d*)?$)");
  // Every part of the first pattern is optional, so "." or "-" matches it too; the digit test
  // drops those. "12", "1e5", "0x1F" and "1:30" all count as numbers.
  return std::regex_match(text, kNumber) && text.find_first_of("0123456789") != std::string::npos;
}

bool NeedsQuotes(const std::string& text) {
  if (text.empty() || LooksReserved(text)) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return true;
  if (std::string("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string::npos) {
    // "-x" and "/x" style values are fine; a lone indicator or one followed
    // by a blank is not.
    if (text.front() != '-' && text.front() != '?' && text.front() != ':') return true;
    if (text.size() == 1 || text[1] == ' ') return true;
  }
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return true;
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass for control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string YamlScalar(const std::string& text) {
  if (!NeedsQuotes(text)) return text;
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Byte 0x01 becomes \x01, four characters plus the terminator, which fits the buffer.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace halvo
