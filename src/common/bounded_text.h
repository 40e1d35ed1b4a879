// Texts that came from outside (a peer's answer, a parser's view of it, a
// path a device named) cut to a length a log line can carry. Whatever a peer
// sends, an error or log line that quotes it stays a few hundred bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo {

// The longest part of an outside text that an error or log line quotes.
inline constexpr size_t kQuotedTextBytes = 512;

// `text` when it has at most `limit` bytes; otherwise its first bytes up to
// `limit` (never ending inside a UTF-8 sequence) followed by "… (N bytes)",
// N being the whole text's size.
std::string BoundedText(std::string_view text, size_t limit = kQuotedTextBytes);

// BoundedText in double quotes: "\"abc\"", or "\"abc…\" (N bytes)" when cut.
std::string QuotedText(std::string_view text, size_t limit = kQuotedTextBytes);

}  // namespace halvo
