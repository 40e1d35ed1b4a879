// Reading the names of an open directory. Linux reads the kernel's entries
// straight into one buffer (getdents64); other systems go through a DIR
// stream over a copy of the descriptor (fdopendir/readdir). Both leave the
// given descriptor open and its position wherever the listing ended, and
// neither follows or opens anything: the names and types are the
// directory's own.
//
// Thread-safe: every call works on its own buffer and stream.
#pragma once

#include <string_view>

#include "common/result.h"

namespace halvo::platform {

// What the listing tells of an entry's type, before any lstat.
enum class ListedType { kDirectory, kRegular, kSymlink, kOther, kUnknown };

// Called once per entry, "." and ".." included, in the directory's order.
// `name` lives until the callback returns.
using DirEntryVisitor = void (*)(void* state, std::string_view name, ListedType type);

// Reads every entry of the open directory `dirFd` into `visit`. An error
// (the system's text alone, "Permission denied") ends the listing; the entries
// read before it have been visited.
Result<void> ReadDirectory(int dirFd, DirEntryVisitor visit, void* state);

// The same with a callable, for callers that keep their state in a lambda.
template <typename F>
Result<void> ReadDirectory(int dirFd, F&& visit) {
  return ReadDirectory(
      dirFd, [](void* s, std::string_view name, ListedType type) { (*static_cast<F*>(s))(name, type); },
      static_cast<void*>(&visit));
}

}  // namespace halvo::platform
