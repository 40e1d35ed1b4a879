// What a directory walk leaves out: the walk asks once for every entry of
// every directory it lists, and an entry left out is neither returned nor,
// for a directory, opened.
#pragma once

#include <string_view>

namespace halvo {

enum class EntryType;

class WalkFilter {
 public:
  virtual ~WalkFilter() = default;

  // `relativePath` is the entry's path below the walk's root
  // ("a/b.txt"), `name` its last element, `type` as the listing saw it and
  // `dirFd` a descriptor open on the directory that holds it. Called on the
  // walk's threads, several at once: must be safe for concurrent calls.
  virtual bool LeavesOut(std::string_view relativePath, std::string_view name, EntryType type, int dirFd) const = 0;
};

}  // namespace halvo
