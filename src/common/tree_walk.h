// A depth-first walk of a directory tree that never follows symbolic links,
// advanced one entry at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/walk_filter.h"

namespace halvo {

// The type of an entry as the walk saw it: from the directory listing where
// the file system reports it, otherwise from lstat. Links are never resolved.
enum class EntryType { kDirectory, kRegular, kSymlink, kOther };

// A directory of the walk, held open while the walk or any entry of it needs
// it, so that entries are opened relative to it (openat) instead of by a
// path that the kernel resolves from the root again. Closed by the last owner.
class OpenDir {
 public:
  explicit OpenDir(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct DirEntry {
  std::string name;  // last element of the path
  std::string path;  // the root as given, or its clean form joined with the names below it
  EntryType type = EntryType::kOther;
  // The directory that holds the entry, or nullptr for the root itself.
  std::shared_ptr<const OpenDir> parent;

  // The descriptor and name to open the entry with (openat, fstatat): its
  // parent and name, or AT_FDCWD and the path for the root.
  int AtFd() const;
  const std::string& AtName() const { return parent ? name : path; }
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
// directory in ascending byte order of their names, each name once,
// descending into a directory right after returning it. A root that is a
// symbolic link is returned as a link and not entered, and a directory that
// was replaced by a link after it was listed is not entered either. After kUnreadable the walk
// goes on without that directory (with the entries read before a failing
// read).
//
// With `readAhead`, a thread of the walker lists the directories that the
// walk will enter next, in walk order and at most a few dozen ahead, so that
// listing a directory overlaps with the callers' work on the files before
// it. Only listings are read ahead: entries are still returned one Next at a
// time, and every step (an unreadable directory's included) comes at the
// same place in the walk as without it. The thread ends with the walker.
//
// With a `filter`, every directory the walk lists is first entered in it
// (WalkFilter::EnterDirectory, with the scope of the directory above), then
// every entry of it is put to it in that scope (on the thread that lists),
// and one it leaves out is neither returned nor, for a directory, opened.
// A filter that DecidesListed has each directory it kept listed before the
// directory is returned, and may still leave it out then (LeavesOutListed):
// it is then not returned and nothing in it is. The root itself is never
// put to it. The filter must outlive the walker.
//
// Not thread-safe; callers that share one walker lock around Next.
class TreeWalker {
 public:
  explicit TreeWalker(std::string root, bool readAhead = false, const WalkFilter* filter = nullptr);
  ~TreeWalker();
  TreeWalker(const TreeWalker&) = delete;
  TreeWalker& operator=(const TreeWalker&) = delete;

  // The next step, or the error of lstat for an entry whose type the listing
  // did not tell; after such an error the walk is over.
  Result<WalkStep> Next();
  // The same into `step`, whose strings keep their storage from step to step
  // (a walk over many files then allocates nothing per file).
  Result<void> Next(WalkStep& step);
  // Leaves the directory that the last step returned out of the walk: it is
  // neither listed nor entered. Only for a walker without read-ahead, whose
  // listings are made when the walk enters them, and whose filter does not
  // DecidesListed (which has each directory listed before it is returned).
  void DontEnter() {
    descend_ = false;
    prelisted_.reset();
  }

  struct Listing;  // one directory as listed
  class Lister;    // the read-ahead thread

 private:
  // One directory being walked: its clean path, its listing and the index of
  // the next entry to return.
  struct Frame {
    std::string dir;
    std::shared_ptr<const Listing> listing;
    size_t next = 0;
  };

  void Start(WalkStep& step);
  std::shared_ptr<const Listing> ListNext();

  std::string root_;
  bool readAhead_;
  bool started_ = false;
  bool over_ = false;
  bool descend_ = false;  // the entry returned last is a directory to enter
  std::string descendName_;
  std::string descendPath_;
  std::string descendRelative_;
  std::shared_ptr<const Listing> prelisted_;  // of the directory returned last, when listed before it was
  const WalkFilter* filter_;
  std::vector<Frame> stack_;
  std::unique_ptr<Lister> lister_;
};

}  // namespace halvo
