#include "common/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/platform/dir_read.h"
#include "common/platform/thread_name.h"

namespace halvo {

namespace {

// How many directories the read-ahead thread may have listed before the walk
// enters them. Enough to ride over a few large directories in a row; each
// costs one open descriptor and its names.
constexpr size_t kReadAheadListings = 32;
constexpr size_t kNone = static_cast<size_t>(-1);
// An entry whose type the listing did not tell, until lstat tells it.
constexpr auto kTypeUnknown = static_cast<EntryType>(-1);

EntryType TypeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

void ChildPathInto(std::string& out, const std::string& cleanDir, std::string_view name) {
  if (cleanDir == ".") {
    out.assign(name);
    return;
  }
  out.assign(cleanDir);
  if (cleanDir != "/") out += '/';
  out.append(name);
}

// The path below the root of `name` in the directory at `relativeDir`.
void ChildRelativeInto(std::string& out, const std::string& relativeDir, std::string_view name) {
  out.assign(relativeDir);
  if (!relativeDir.empty()) out += '/';
  out.append(name);
}

std::string ChildPath(const std::string& cleanDir, std::string_view name) {
  std::string out;
  ChildPathInto(out, cleanDir, name);
  return out;
}

std::string BaseName(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void SetUnreadable(WalkStep& step, const std::string& path, const Error& error) {
  step.kind = WalkStep::Kind::kUnreadable;
  step.path = path;
  step.error = error;
}

}  // namespace

int DirEntry::AtFd() const { return parent ? parent->fd() : AT_FDCWD; }

// One directory as listed: its entries sorted by name with every type known,
// and what went wrong. Never changed once made, so the read-ahead thread and
// the walk share it without a lock.
struct TreeWalker::Listing {
  struct Entry {
    uint32_t offset;  // of the name in `names`
    uint32_t length;
    EntryType type;
  };

  std::string path;   // as the walk shows it
  std::string clean;  // its clean form, which the entries' paths start with
  std::string relative;  // its path below the root ("" for the root)
  std::shared_ptr<const OpenDir> handle;  // null when the directory could not be opened
  WalkFilter::Scope scope;  // the filter's, for the entries of this directory
  std::string names;
  std::vector<Entry> entries;
  std::optional<Error> failure;  // why it could not be opened, or read to its end
  // The entry whose type could not be found (lstat failed): the walk ends
  // with `typeError` when it reaches it, and nothing after it is looked at.
  size_t typeFailedAt = kNone;
  Error typeError;
  // The filter left the directory out by what its listing showed
  // (WalkFilter::LeavesOutListed): no entries, and its own entry is not
  // returned.
  bool leftOut = false;

  std::string_view Name(const Entry& e) const { return std::string_view(names.data() + e.offset, e.length); }
};

namespace {

using Listing = TreeWalker::Listing;

// Drops the entries that `filter` leaves out, up to the one whose type could
// not be found (nothing after it is looked at).
void LeaveOut(Listing& l, const WalkFilter& filter) {
  const size_t limit = l.typeFailedAt == kNone ? l.entries.size() : l.typeFailedAt;
  std::string relative;
  size_t kept = 0;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const Listing::Entry e = l.entries[i];
    if (i < limit) {
      std::string_view name = l.Name(e);
      ChildRelativeInto(relative, l.relative, name);
      const bool out = filter.DecidesListed() ? filter.LeavesOutUnlisted(l.scope, relative, name, e.type, l.handle->fd())
                                              : filter.LeavesOut(l.scope, relative, name, e.type, l.handle->fd());
      if (out) continue;
    } else if (i == limit) {
      l.typeFailedAt = kept;
    }
    l.entries[kept++] = e;
  }
  l.entries.resize(kept);
}

// Reads every name except "." and "..", sorted by bytes, and finds the type
// of those the listing leaves unknown. A read error keeps the names read so
// far.
void ReadEntries(Listing& l) {
  auto read = platform::ReadDirectory(l.handle->fd(), [&l](std::string_view name, platform::ListedType listed) {
    if (name == "." || name == "..") return;
    EntryType type = EntryType::kOther;
    switch (listed) {
      case platform::ListedType::kDirectory: type = EntryType::kDirectory; break;
      case platform::ListedType::kRegular: type = EntryType::kRegular; break;
      case platform::ListedType::kSymlink: type = EntryType::kSymlink; break;
      case platform::ListedType::kUnknown: type = kTypeUnknown; break;
      case platform::ListedType::kOther: break;
    }
    l.entries.push_back(
        Listing::Entry{static_cast<uint32_t>(l.names.size()), static_cast<uint32_t>(name.size()), type});
    l.names.append(name);
  });
  if (!read) l.failure = read.error().Wrap("readdir " + l.path);
  // string_view compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(l.entries.begin(), l.entries.end(),
            [&l](const Listing::Entry& a, const Listing::Entry& b) { return l.Name(a) < l.Name(b); });
  // A directory changed while it is read may give a name twice; the walk
  // returns each once.
  l.entries.erase(std::unique(l.entries.begin(), l.entries.end(),
                              [&l](const Listing::Entry& a, const Listing::Entry& b) { return l.Name(a) == l.Name(b); }),
                  l.entries.end());
  for (size_t i = 0; i < l.entries.size(); ++i) {
    Listing::Entry& e = l.entries[i];
    if (e.type != kTypeUnknown) continue;
    std::string name(l.Name(e));
    struct stat st {};
    if (::fstatat(l.handle->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      l.typeFailedAt = i;
      l.typeError = ErrnoError("lstat " + ChildPath(l.clean, name), errno);
      return;
    }
    e.type = TypeFromMode(st.st_mode);
  }
}

// Whether the sorted listing holds `name`.
bool ListingHolds(const Listing& l, std::string_view name) {
  auto it = std::lower_bound(l.entries.begin(), l.entries.end(), name,
                             [&l](const Listing::Entry& e, std::string_view n) { return l.Name(e) < n; });
  return it != l.entries.end() && l.Name(*it) == name;
}

// Opens and lists one directory: the root (`parentFd` AT_FDCWD and `name`
// the root as given) or an entry of an open directory, which must not be a
// link. `path` is how the walk shows it, `relative` its path below the root,
// `parentScope` the filter's scope of the directory that holds it (null for
// the root).
std::shared_ptr<const Listing> ListDirectory(int parentFd, const std::string& name, bool isRoot, std::string path,
                                             std::string clean, std::string relative, const WalkFilter* filter,
                                             const WalkFilter::Scope& parentScope) {
  auto l = std::make_shared<Listing>();
  l->path = std::move(path);
  l->clean = std::move(clean);
  l->relative = std::move(relative);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(parentFd, name.c_str(), flags));
  if (!fd) {
    l->failure = ErrnoError("open " + l->path, errno);
    return l;
  }
  l->handle = std::make_shared<const OpenDir>(std::move(fd));
  ReadEntries(*l);
  if (filter) {
    const Listing& listed = *l;
    auto holds = [&listed](std::string_view n) { return ListingHolds(listed, n); };
    if (!isRoot && filter->DecidesListed() && filter->LeavesOutListed(parentScope, l->relative, l->handle->fd(), holds)) {
      l->leftOut = true;
      l->entries.clear();
      l->failure.reset();
      l->typeFailedAt = kNone;
      return l;
    }
    l->scope = filter->EnterDirectory(parentScope, l->relative, l->handle->fd(), holds);
    LeaveOut(*l, *filter);
  }
  return l;
}

}  // namespace

// Lists directories in the order the walk enters them (depth first, names in
// order), up to kReadAheadListings ahead, and hands them over one by one.
class TreeWalker::Lister {
 public:
  Lister(std::string root, const WalkFilter* filter) : root_(std::move(root)), filter_(filter) {
    thread_ = std::jthread([this](std::stop_token stop) {
      platform::SetThreadName("halvo-list");
      Run(stop);
    });
  }
  ~Lister() {
    thread_.request_stop();
    thread_.join();
  }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The next listing in walk order, or null when the thread has listed
  // everything the walk can reach.
  std::shared_ptr<const Listing> Next() {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !finished_) {
      walkerWaiting_ = true;
      cv_.wait(lock, [&] { return !queue_.empty() || finished_; });
      walkerWaiting_ = false;
    }
    if (queue_.empty()) return nullptr;
    auto l = std::move(queue_.front());
    queue_.pop_front();
    // Waking the thread costs a system call; let it list a batch at a time.
    bool wake = listerWaiting_ && queue_.size() <= kReadAheadListings / 2;
    lock.unlock();
    if (wake) cv_.notify_all();
    return l;
  }

 private:
  void Run(std::stop_token stop) {
    struct Position {
      std::shared_ptr<const Listing> listing;
      size_t next;
    };
    std::vector<Position> stack;
    auto root = ListDirectory(AT_FDCWD, root_, true, root_, CleanPath(root_), "", filter_, nullptr);
    if (!Push(root, stop)) return Finish();
    std::string relative;
    if (root->handle) stack.push_back(Position{root, 0});
    while (!stack.empty()) {
      Position& top = stack.back();
      const Listing& l = *top.listing;
      if (top.next == l.typeFailedAt) break;  // the walk ends there
      if (top.next == l.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Listing::Entry& e = l.entries[top.next++];
      if (e.type != EntryType::kDirectory) continue;
      std::string name(l.Name(e));
      std::string path = ChildPath(l.clean, name);
      ChildRelativeInto(relative, l.relative, name);
      auto child = ListDirectory(l.handle->fd(), name, false, path, path, relative, filter_, l.scope);
      if (!Push(child, stop)) break;
      if (child->handle) stack.push_back(Position{std::move(child), 0});
    }
    Finish();
  }

  bool Push(std::shared_ptr<const Listing> l, std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= kReadAheadListings) {
      listerWaiting_ = true;
      bool room = cv_.wait(lock, stop, [&] { return queue_.size() < kReadAheadListings; });
      listerWaiting_ = false;
      if (!room) return false;
    }
    queue_.push_back(std::move(l));
    bool wake = walkerWaiting_;
    lock.unlock();
    if (wake) cv_.notify_all();
    return true;
  }

  void Finish() {
    std::unique_lock lock(mu_);
    finished_ = true;
    lock.unlock();
    cv_.notify_all();
  }

  const std::string root_;
  const WalkFilter* const filter_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<const Listing>> queue_;
  bool finished_ = false;
  bool walkerWaiting_ = false;
  bool listerWaiting_ = false;
  std::jthread thread_;  // last: started after everything it uses
};

TreeWalker::TreeWalker(std::string root, bool readAhead, const WalkFilter* filter)
    : root_(std::move(root)), readAhead_(readAhead), filter_(filter) {}
TreeWalker::~TreeWalker() = default;

// The listing of the directory the walk enters now: the root while the
// stack is empty, otherwise the entry returned last.
std::shared_ptr<const TreeWalker::Listing> TreeWalker::ListNext() {
  if (readAhead_ && !lister_ && stack_.empty()) lister_ = std::make_unique<Lister>(root_, filter_);
  if (lister_) {
    if (auto l = lister_->Next()) return l;
  }
  if (stack_.empty()) return ListDirectory(AT_FDCWD, root_, true, root_, CleanPath(root_), "", filter_, nullptr);
  const Listing& parent = *stack_.back().listing;
  return ListDirectory(parent.handle->fd(), descendName_, false, descendPath_, descendPath_, descendRelative_, filter_,
                       parent.scope);
}

void TreeWalker::Start(WalkStep& step) {
  started_ = true;
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0) {
    over_ = true;
    SetUnreadable(step, root_, ErrnoError("lstat " + root_, errno));
    return;
  }
  step.kind = WalkStep::Kind::kEntry;
  step.entry.name = BaseName(root_);
  step.entry.path = root_;
  step.entry.type = TypeFromMode(st.st_mode);
  step.entry.parent.reset();
  if (step.entry.type == EntryType::kDirectory) {
    descend_ = true;
    descendPath_ = root_;
  }
}

Result<WalkStep> TreeWalker::Next() {
  WalkStep step;
  if (auto r = Next(step); !r) return r.error();
  return step;
}

Result<void> TreeWalker::Next(WalkStep& step) {
  if (!started_) {
    Start(step);
    return Ok();
  }
  step.kind = WalkStep::Kind::kEnd;
  if (over_) return Ok();
  if (descend_) {
    descend_ = false;
    std::shared_ptr<const Listing> listing = prelisted_ ? std::move(prelisted_) : ListNext();
    if (listing->handle) stack_.push_back(Frame{listing->clean, listing, 0});
    if (listing->failure) {
      SetUnreadable(step, listing->path, *listing->failure);
      return Ok();
    }
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    const Listing& l = *frame.listing;
    if (frame.next == l.typeFailedAt) {
      over_ = true;
      return l.typeError;
    }
    if (frame.next == l.entries.size()) {
      stack_.pop_back();  // entries still in use keep the directory open
      continue;
    }
    const Listing::Entry& listed = l.entries[frame.next++];
    std::string_view name = l.Name(listed);
    DirEntry& entry = step.entry;
    entry.name.assign(name);
    ChildPathInto(entry.path, frame.dir, name);
    entry.type = listed.type;
    entry.parent = l.handle;
    if (entry.type == EntryType::kDirectory) {
      descend_ = true;
      descendName_ = entry.name;
      descendPath_ = entry.path;
      ChildRelativeInto(descendRelative_, l.relative, name);
      if (filter_ && filter_->DecidesListed()) {
        // Listed before it is returned: the filter may still leave it out.
        prelisted_ = ListNext();
        if (prelisted_->leftOut) {
          descend_ = false;
          prelisted_.reset();
          continue;
        }
      }
    }
    step.kind = WalkStep::Kind::kEntry;
    return Ok();
  }
  over_ = true;
  return Ok();
}

}  // namespace halvo
