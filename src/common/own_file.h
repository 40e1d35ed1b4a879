// Files the agent reads for itself (its hash caches, its configuration and
// key, a folder's ignore file), read so that what lies in their place
// cannot hold or flood it: opened without following a symbolic link and
// without waiting on a FIFO or a device, taken only when it is a regular
// file, and only up to a size.
//
// Pure functions of the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace halvo {

// The whole of the regular file at `path`, at most `maxBytes` long.
// Errors: kNotFound when nothing is there ("open PATH: No such file or
// directory"); otherwise "open PATH: ..." (a symbolic link gives "Too many
// levels of symbolic links"), "PATH is not a regular file", "PATH is larger
// than N bytes" or "read PATH: ...".
Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes);

// The same for `name` in the directory open as `dirFd`; `shownPath` names
// it in errors.
Result<std::string> ReadOwnFileAt(int dirFd, const std::string& name, const std::string& shownPath, size_t maxBytes);

}  // namespace halvo
