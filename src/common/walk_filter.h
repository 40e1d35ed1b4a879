// What a directory walk leaves out: the walk asks once for every entry of
// every directory it lists, and an entry left out is neither returned nor,
// for a directory, opened.
//
// What decides may differ from directory to directory (an ignore file in a
// directory applies to what lies below it): the filter makes a scope for
// each directory the walk lists, from the scope of the directory above, and
// decides that directory's entries in it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace halvo {

enum class EntryType;

class WalkFilter {
 public:
  // What the filter keeps of one directory for deciding its entries; null
  // when it keeps nothing. Immutable once made.
  using Scope = std::shared_ptr<const void>;
  // Whether the directory being entered holds an entry of that name, when
  // the walk has listed it already; empty when it has not.
  using Holds = std::function<bool(std::string_view name)>;

  virtual ~WalkFilter() = default;

  // Called for each directory the walk lists (the root included, with a
  // null `parent` and "" as `relativeDir`), open as `dirFd`, before its
  // entries are put to LeavesOut. Called on the walk's threads, several at
  // once: must be safe for concurrent calls.
  virtual Scope EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd,
                               const Holds& holds) const {
    (void)relativeDir, (void)dirFd, (void)holds;
    return parent;
  }

  // `scope` is what EnterDirectory made for the directory that holds the
  // entry, `relativePath` the entry's path below the walk's root
  // ("a/b.txt"), `name` its last element, `type` as the listing saw it and
  // `dirFd` a descriptor open on the directory that holds it. Called on the
  // walk's threads, several at once: must be safe for concurrent calls.
  virtual bool LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                         int dirFd) const = 0;

  // A filter that decides some directories by what is in them (a file they
  // hold) can have the walk look in its listing instead of probing for the
  // file: with DecidesListed, the walk asks LeavesOutUnlisted instead of
  // LeavesOut, then opens and lists each directory that it kept before it
  // returns the directory's entry, and asks LeavesOutListed, which may still
  // leave it out (its entry is then not returned, nothing in it is looked
  // at). Same threads and safety as LeavesOut.
  virtual bool DecidesListed() const { return false; }
  // LeavesOut without what LeavesOutListed decides.
  virtual bool LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name,
                                 EntryType type, int dirFd) const {
    return LeavesOut(scope, relativePath, name, type, dirFd);
  }
  // `parent` is the scope of the directory that holds it, `relativeDir` its
  // path below the walk's root, `dirFd` its own open descriptor and `holds`
  // whether its listing holds a name.
  virtual bool LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd,
                               const Holds& holds) const {
    (void)parent, (void)relativeDir, (void)dirFd, (void)holds;
    return false;
  }
};

}  // namespace halvo
