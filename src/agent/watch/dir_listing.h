// Listing one directory with POSIX calls only, for the watch list and the
// stat-walk poller (which also serves systems without a native notifier).
//
// Thread-safe: every call works on its own descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace halvo::watch {

// `dir` joined with `name`, with one separator between them.
std::string JoinPath(const std::string& dir, const std::string& name);

// The folder that holds `path`: "." for a bare name, "/" for a top-level entry.
std::string ParentOf(const std::string& path);

// The subdirectories directly inside `dir` (symbolic links are not
// directories here), as full paths in byte order of their names. The error
// text is the system's ("Permission denied"), of kind kNotFound when `dir`
// is gone or no directory.
Result<std::vector<std::string>> ListSubdirectories(const std::string& dir);

// What the poller compares of an entry between two looks.
struct EntryStat {
  std::string name;
  bool isDirectory = false;  // not following links
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
};

// Every entry directly inside `dir` with its status (lstat), in byte order
// of the names. An entry that vanished between listing and status is left
// out.
Result<std::vector<EntryStat>> ListEntries(const std::string& dir);

}  // namespace halvo::watch
