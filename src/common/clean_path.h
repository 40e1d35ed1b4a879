// Lexical path cleaning, without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// The shortest lexically equal form of `path`: repeated separators collapsed,
// "." elements removed, ".." elements resolved against the element before
// them (and dropped at the root), no trailing separator. "/" stays "/", and
// an empty path becomes ".". Symbolic links are not looked at.
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace halvo
