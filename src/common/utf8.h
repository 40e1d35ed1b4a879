// UTF-8 well-formedness (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), for names and texts that come from outside: file names on Linux
// may hold any bytes but "/" and NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0
// (also for an empty `s`).
size_t ValidUTF8Length(std::string_view s);

bool IsValidUTF8(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence written as
// "\xff" (two lowercase hexadecimal digits) and every backslash doubled, so
// that the text is valid UTF-8 and tells the bytes apart from a name that
// holds those characters. Well-formed sequences pass as they are.
std::string EscapeInvalidUTF8(std::string_view s);

}  // namespace halvo
