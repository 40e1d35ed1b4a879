// Writes a text as a YAML scalar: plain where YAML reads it back as the same
// text, double-quoted otherwise (empty, reserved words, numbers, indicators,
// ": ", " #", leading or trailing blanks, control characters).
#pragma once

#include <string>

namespace halvo {

std::string YamlScalar(const std::string& text);

}  // namespace halvo
