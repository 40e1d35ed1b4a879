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

// What tells whether a directory's entries may have changed since it was
// listed: adding, removing or renaming an entry moves its change time, and a
// directory put in another's place has another inode. A stamp taken within
// a clock tick of a change could miss it, so one whose change time is too
// close to when it was taken is not trusted (`trusted` false).
struct DirStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t ctimeNs = 0;
  bool trusted = false;

  // True when both were taken of the same directory with the same entries.
  bool Same(const DirStamp& other) const {
    return trusted && other.trusted && device == other.device && inode == other.inode && ctimeNs == other.ctimeNs;
  }
};

// The stamp of `dir` now (following a last link only when `followLink`).
// The error text is the system's, of kind kNotFound when it is gone or no
// directory.
Result<DirStamp> StampOf(const std::string& dir, bool followLink);

// The subdirectories directly inside `dir` (symbolic links are not
// directories here), as full paths in byte order of their names. The error
// text is the system's ("Permission denied"), of kind kNotFound when `dir`
// is gone or no directory. `stamp`, when given, is set to the directory's
// stamp as of just before it was read.
Result<std::vector<std::string>> ListSubdirectories(const std::string& dir, DirStamp* stamp = nullptr);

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
