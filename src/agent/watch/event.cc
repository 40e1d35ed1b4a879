/*
 * Turns an event into log text. EventText gathers the names of the set bits and has QuoteText
 * render the path; that walks the bytes, with DecodeUtf8 deciding whether the next step is a whole
 * character or a single invalid byte.
 */
#include "agent/watch/event.h"

#include <fmt/format.h>

namespace halvo::watch {

namespace {

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0
// when the bytes there are not valid UTF-8.
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  size_t len = 0;
  // Smallest code point that needs this length; the bytes C0 AF decode to 0x2f, below 0x80, and
  // are refused as overlong.
  uint32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, rune = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, rune = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, which would otherwise read past a sequence cut off at the end.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xe9.
    rune = (rune << 6) | (byte(i + k) & 0x3f);
  }
  // Four bytes can encode values beyond Unicode's last code point, and surrogates are not
  // characters in UTF-8.
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out += static_cast<char>(c);
  }
}

// Code points outside ASCII that would not show as a visible character:
// the C1 controls, the soft hyphen, line and paragraph separators and the
// byte-order mark.
bool InvisibleRune(uint32_t rune) {
  return (rune >= 0x80 && rune <= 0x9f) || rune == 0xad || rune == 0x2028 || rune == 0x2029 || rune == 0xfeff;
}

}  // namespace

std::string QuoteText(const std::string& text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t rune = 0;
    size_t len = DecodeUtf8(text, i, rune);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the next: E2 41 becomes \xe2 followed by
      // A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
    } else if (len == 1) {
      AppendEscapedAscii(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      if (InvisibleRune(rune)) {
        // Four digits are enough, as the highest code point InvisibleRune accepts is 0xfeff.
        out += fmt::format("\\u{:04x}", rune);
      } else {
        out.append(text, i, len);
      }
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string EventText(const Event& event) {
  // The order here is the order of the output, not that of the bits.
  static const struct {
    Op op;
    const char* name;
  } kNames[] = {{kCreate, "CREATE"}, {kRemove, "REMOVE"}, {kWrite, "WRITE"}, {kRename, "RENAME"}, {kChmod, "CHMOD"}};
  std::string ops;
  for (const auto& n : kNames) {
    if ((event.ops & n.op) == 0) continue;
    if (!ops.empty()) ops += '|';
    ops += n.name;
  }
  if (ops.empty()) ops = "[no events]";
  // "CREATE|WRITE" has 12 characters and gets one blank of padding; longer lists are not cut.
  return fmt::format("{:<13} {}", ops, QuoteText(event.path));
}

}  // namespace halvo::watch
