// Control characters in outside text, written as escapes, so that a folder
// named with a line end and a forged date cannot write a line of its own
// into a log or a listing. Bytes from 0x80 up pass as they are.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// "\n", "\r", "\t" and "\\x1b"-style escapes for the bytes below 0x20 and 0x7f.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace halvo
