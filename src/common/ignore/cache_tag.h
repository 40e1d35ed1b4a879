// Cache directories as programs that write caches tag them: a file
// CACHEDIR.TAG whose content starts with a fixed signature.
#pragma once

#include <string_view>

namespace halvo::ignore {

inline constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";
inline constexpr std::string_view kCacheTagSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// Whether the directory `name` in the directory open as `dirFd` (AT_FDCWD
// for a path) holds a regular file CACHEDIR.TAG that starts with the
// signature. The tag itself is never reached through a symbolic link, and
// the directory is not listed: one open that fails in the usual case.
bool IsTaggedCacheDirectory(int dirFd, std::string_view name);
// The same for the directory open as `dirFd` itself.
bool HoldsCacheTag(int dirFd);

}  // namespace halvo::ignore
