// A depth-first walk of a directory tree that never follows symbolic links.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace halvo {

// The type of an entry as the walk saw it: from the directory listing where
// the file system reports it, otherwise from lstat. Links are never resolved.
enum class EntryType { kDirectory, kRegular, kSymlink, kOther };

struct DirEntry {
  std::string name;  // last element of the path
  std::string path;  // the root as given, or its clean form joined with the names below it
  EntryType type = EntryType::kOther;
};

struct TreeVisitor {
  // Called for every entry: the root first, then the entries of each
  // directory in ascending byte order of their names, descending into a
  // directory before its next sibling. An error stops the walk.
  std::function<Result<void>(const DirEntry& entry)> visit;
  // Called when the root cannot be examined or a directory cannot be read.
  // Ok skips it (entries read before a failing read are still walked); an
  // error stops the walk.
  std::function<Result<void>(const std::string& path, const Error& error)> unreadable;
};

// Walks the tree under `root`. A root that is a symbolic link is visited as a
// link and not entered. Returns the first error of a visitor, or of lstat for
// an entry whose type the listing did not tell.
Result<void> WalkTree(const std::string& root, const TreeVisitor& visitor);

}  // namespace halvo
