#include "common/bounded_text.h"

namespace halvo {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The length of `text`'s first `limit` bytes, backed off to the start of the
// UTF-8 sequence it would cut.
size_t CutAt(std::string_view text, size_t limit) {
  size_t cut = limit;
  // At most three continuation bytes precede the cut inside one sequence.
  for (size_t back = 0; back < 3 && cut > 0; ++back) {
    auto c = static_cast<unsigned char>(text[cut]);
    if ((c & 0xC0) != 0x80) break;
    --cut;
  }
  return cut;
}

std::string SizeNote(size_t size) { return " (" + std::to_string(size) + " bytes)"; }

}  // namespace

std::string BoundedText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, CutAt(text, limit)));
  out += kEllipsis;
  out += SizeNote(text.size());
  return out;
}

std::string QuotedText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return "\"" + std::string(text) + "\"";
  std::string out = "\"";
  out += text.substr(0, CutAt(text, limit));
  out += kEllipsis;
  out += "\"";
  out += SizeNote(text.size());
  return out;
}

}  // namespace halvo
