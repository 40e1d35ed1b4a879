// A depth-first walk of a directory tree that never follows symbolic links,
// advanced one entry at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// What one step of the walk met.
struct WalkStep {
  enum class Kind {
    kEntry,       // `entry` is the next entry
    kUnreadable,  // `path` (the root, or a directory already returned) could not be examined: `error`
    kEnd,
  };
  Kind kind = Kind::kEnd;
  DirEntry entry;
  std::string path;
  Error error;
};

// Walks the tree under `root`: the root first, then the entries of each
// directory in ascending byte order of their names, descending into a
// directory right after returning it. A root that is a symbolic link is
// returned as a link and not entered. After kUnreadable the walk goes on
// without that directory (with the entries read before a failing read).
//
// Not thread-safe; callers that share one walker lock around Next.
class TreeWalker {
 public:
  explicit TreeWalker(std::string root) : root_(std::move(root)) {}

  // The next step, or the error of lstat for an entry whose type the listing
  // did not tell; after such an error the walk is over.
  Result<WalkStep> Next();

 private:
  struct Listed {
    std::string name;
    unsigned char dtype;
  };
  // One directory being walked: its clean path and the entries not yet returned.
  struct Frame {
    std::string dir;
    std::vector<Listed> entries;
    size_t next = 0;
  };

  Result<WalkStep> Start();
  std::optional<Error> Enter(const std::string& shown, std::string clean);

  std::string root_;
  bool started_ = false;
  bool over_ = false;
  std::optional<std::string> descendInto_;  // the directory returned last
  std::vector<Frame> stack_;
};

}  // namespace halvo
