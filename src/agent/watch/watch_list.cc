/*
 * Keeps the directories of a set of folders watched: each goes to the main notifier while the
 * system grants watches, and to the poller once it refuses. Update walks or looks over whole
 * folders and Follow applies a single event; both use walk, which visits directories breadth first
 * and queues the subdirectories that descend admits. Folders may overlap, so claim and release
 * count the users of each path and call the notifier for the first and the last one. Each folder
 * records its watched, unwatched and failing directories, and these records must change together
 * with the counts.
 */
#include "agent/watch/watch_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "agent/watch/dir_listing.h"
#include "common/clean_path.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/tree_walk.h"
#include "common/unique_fd.h"

namespace halvo::watch {

// Trailing slashes go first, then a last element of exactly "..." is cut off, so a folder and its
// "..." form share one key: "/x/.../" and "/x" both give "/x", "/..." gives "/", and a bare "..."
// gives ".".
std::string normalize(const std::string& path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last != "...") return CleanPath(path);
  if (slash == std::string_view::npos) return ".";
  return CleanPath(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
}

namespace {

// Compares text only, so both paths must be normalized. The character after the root has to be a
// slash: "/a" holds "/a/b" but not "/ab".
bool Holds(const std::string& root, const std::string& path) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool IsDirectory(const std::string& path, bool followLinks) {
  struct stat st {};
  int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

// The paths of `set` at or below `dir`.
template <typename Set>
std::vector<std::string> AtOrBelow(const Set& set, const std::string& dir) {
  std::vector<std::string> out;
  // Looked up apart from the range below, since other names can sort in between: "/a", "/a-b",
  // "/a/c".
  if (set.count(dir)) out.push_back(dir);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  auto keyOf = [](const auto& entry) -> const std::string& {
    if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, std::string>) {
      return entry;
    } else {
      return entry.first;
    }
  };
  for (auto it = set.lower_bound(prefix); it != set.end() && keyOf(*it).compare(0, prefix.size(), prefix) == 0;
       ++it) {
    out.push_back(keyOf(*it));
  }
  return out;
}

// A directory, empty when it could not be opened. A folder's root may be a
// link to its directory; below it, the walk follows none.
UniqueFd OpenDirectory(int at, const char* path, bool followLink) {
  return UniqueFd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
}

int64_t PowerOfTwoAtLeast(int64_t n) {
  int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

WatchList::WatchList(Notifier& watcher, Notifier& poller, WatchListOptions options)
    : watcher_(watcher), poller_(poller), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  lastFullWalk_ = now();
}

namespace {

// `dir` below the folder's root (clean, inside it): "" for the root.
std::string_view RelativeTo(const std::string& root, const std::string& dir) {
  if (dir.size() == root.size()) return {};
  return std::string_view(dir).substr(root == "/" ? 1 : root.size() + 1);
}

std::string_view LastName(std::string_view relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

// Tells whether a walk may go into `dir`: the root always, a directory inside a folder without a
// filter too, otherwise as the filter answers. With `parentFd` given, one question in the caller's
// scope is enough; without it the path is opened and asked about level by level.
bool WatchList::descend(const Folder& folder, const std::string& dir, int parentFd,
                        const WalkFilter::Scope& above) const {
  if (!Holds(folder.root, dir)) return false;
  if (!folder.leftOut || dir.size() == folder.root.size()) return true;
  const std::string_view relative = RelativeTo(folder.root, dir);
  if (parentFd >= 0) return !folder.leftOut->LeavesOut(above, relative, LastName(relative), EntryType::kDirectory, parentFd);
  // From the root down, each directory asked about inside the one above it.
  // One that cannot be opened on the way cannot be listed either, so nothing
  // below it is reached by a walk.
  UniqueFd at = OpenDirectory(AT_FDCWD, folder.root.c_str(), true);
  if (!at) return false;
  WalkFilter::Scope scope = folder.leftOut->EnterDirectory(nullptr, "", at.get(), nullptr);
  // For "a/b" the first round asks about "a" inside the root, opens it and enters its scope; the
  // second asks about "b" inside "a" with that scope and ends.
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    std::string_view upTo = relative.substr(0, slash);
    std::string name(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (folder.leftOut->LeavesOut(scope, upTo, name, EntryType::kDirectory, at.get())) return false;
    if (slash == std::string_view::npos) return true;
    at = OpenDirectory(at.get(), name.c_str(), false);
    if (!at) return false;
    scope = folder.leftOut->EnterDirectory(scope, upTo, at.get(), nullptr);
    start = slash + 1;
  }
}

// Builds the filter scope that holds for entries of the parent of `dir`. For "a/b/c" below the
// root it enters the root, "a" and "a/b" and stops before the last name. Null when there is no
// filter, when `dir` is the root, or when a directory on the way cannot be opened.
WalkFilter::Scope WatchList::scopeAbove(const Folder& folder, const std::string& dir) const {
  if (!folder.leftOut || dir.size() <= folder.root.size()) return nullptr;
  const std::string_view relative = RelativeTo(folder.root, dir);
  UniqueFd at = OpenDirectory(AT_FDCWD, folder.root.c_str(), true);
  if (!at) return nullptr;
  WalkFilter::Scope scope = folder.leftOut->EnterDirectory(nullptr, "", at.get(), nullptr);
  for (size_t slash = relative.find('/'), start = 0; slash != std::string_view::npos;
       start = slash + 1, slash = relative.find('/', start)) {
    std::string name(relative.substr(start, slash - start));
    at = OpenDirectory(at.get(), name.c_str(), false);
    if (!at) return nullptr;
    scope = folder.leftOut->EnterDirectory(scope, relative.substr(0, slash), at.get(), nullptr);
  }
  return scope;
}

// Compares the pointers, not the rules: the same object means nothing changed, another one has the
// whole folder walked, as directories may newly be left out or let in.
void WatchList::loadRules(Folder& folder) {
  std::shared_ptr<const WalkFilter> rules = leftOut_ ? leftOut_(folder.root) : nullptr;
  if (rules == folder.leftOut) return;
  folder.leftOut = std::move(rules);
  folder.walkNext = true;
}

// Brings the watches in line with `folders`, which may hold duplicates or several spellings. The
// order matters: dropped folders free watches before new ones are claimed, rules are loaded before
// it is decided who is walked, and directories left with the poller are retried once the walks
// have released what they no longer need.
void WatchList::Update(const std::vector<std::string>& folders) {
  limitHit_ = false;
  std::set<std::string> wanted;
  for (const auto& f : folders) wanted.insert(normalize(f));
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    dropFolder(*it->second);
    it = folders_.erase(it);
  }
  for (const auto& root : wanted) {
    if (!folders_.count(root)) folders_.emplace(root, std::make_unique<Folder>(Folder{root}));
  }
  for (auto& [root, f] : folders_) loadRules(*f);
  if (now() - lastFullWalk_ >= options_.fullWalkInterval) {
    lastFullWalk_ = now();
    for (auto& [root, f] : folders_) f->lookOverNext = true;
  }

  std::vector<Folder*> toWalk;
  for (auto& [root, f] : folders_) {
    // A folder past the watch limit shares the poller's directories with
    // the walk's queue: it is walked whole, as are folders never walked.
    if (f->lookOverNext && !f->walkNext && (f->watched.empty() || !f->unwatched.empty())) f->walkNext = true;
    if (f->walkNext) toWalk.push_back(f.get());
  }
  walkFolders(toWalk);
  for (auto& [root, f] : folders_) {
    if (f->lookOverNext && std::find(toWalk.begin(), toWalk.end(), f.get()) == toWalk.end()) lookOver(*f);
    f->lookOverNext = false;
  }
  for (auto& [root, f] : folders_) {
    if (std::find(toWalk.begin(), toWalk.end(), f.get()) == toWalk.end()) retryProblems(*f);
  }
  retryUnwatched();
  reportChanges();
  reportLimits();
}

void WatchList::WatchFolder(const std::string& folder) {
  limitHit_ = false;
  std::string root = normalize(folder);
  if (folders_.count(root)) return;
  auto inserted = folders_.emplace(root, std::make_unique<Folder>(Folder{root}));
  loadRules(*inserted.first->second);
  walkFolders({inserted.first->second.get()});
  reportChanges();
  reportLimits();
}

void WatchList::WalkAllAtNextUpdate() {
  for (auto& [root, f] : folders_) f->walkNext = true;
}

bool WatchList::MayChangeTree(const Event& event) const {
  if (event.ops & (kCreate | kRemove | kRename)) return true;
  // A write or attribute change matters only for the rules file. The view from LastName points
  // into the temporary string, which lasts until the end of this expression.
  return !rulesFileName_.empty() && LastName(normalize(event.path)) == rulesFileName_;
}

// Applies one event at once instead of waiting for the next Update. Folders it changes are also
// marked, so that Update walks them whole and catches what this narrow step did not cover.
void WatchList::Follow(const Event& event) {
  if (!MayChangeTree(event)) return;
  limitHit_ = false;
  std::string path = normalize(event.path);
  auto holders = foldersHolding(path);
  if (holders.empty()) return;
  if (!rulesFileName_.empty() && LastName(path) == rulesFileName_) {
    // What the folder leaves out below that directory may have changed.
    for (Folder* f : holders) f->walkNext = true;
  }
  // On a removal, all holders let go before any of them walks. A new directory may stand at the
  // same path, and claim calls Add only when no count is left; with one user remaining, the new
  // directory would get no watch.
  for (Folder* f : holders) {
    if ((event.ops & (kRemove | kRename)) && dropSubtree(*f, path)) f->walkNext = true;
  }
  if ((event.ops & kCreate) && IsDirectory(path, false)) {
    std::vector<Step> starts;
    for (Folder* f : holders) {
      if (!descend(*f, path)) continue;
      starts.push_back({f, path});
      f->walkNext = true;
    }
    walk(std::move(starts));
  }
  reportChanges();
  reportLimits();
}

std::vector<WatchList::Folder*> WatchList::foldersHolding(const std::string& path) {
  std::vector<Folder*> out;
  for (auto& [root, f] : folders_) {
    if (Holds(root, path)) out.push_back(f.get());
  }
  return out;
}

// Walks the given folders in one go, then drops what the walk did not reach. hadWatches tells walk
// whether to record the directories it reaches, so it must be set before; a folder with nothing to
// drop skips that cost.
void WatchList::walkFolders(const std::vector<Folder*>& folders) {
  std::vector<Step> starts;
  for (Folder* f : folders) {
    f->walkNext = false;
    f->hadWatches = !f->watched.empty() || !f->unwatched.empty() || !f->problems.empty();
    if (options_.onWalk) options_.onWalk(f->root);
    if (!IsDirectory(f->root, true)) {
      // A folder that does not exist (yet) watches nothing, without a word,
      // and is looked for again at the next refresh.
      dropFolder(*f);
      f->walkNext = true;
      continue;
    }
    starts.push_back({f, f->root});
  }
  auto reached = walk(std::move(starts));
  for (Folder* f : folders) {
    if (auto it = reached.find(f); it != reached.end()) dropUnreached(*f, it->second);
    f->hadWatches = true;
  }
}

// Refreshes a folder without listing all of it, as directories with an unchanged stamp are
// skipped. The others are sorted into `gone` (missing, or another inode or device at the path) and
// `moved` (changed, or failing in another way). They are collected first because the later steps
// alter `watched`.
void WatchList::lookOver(Folder& folder) {
  if (options_.onWalk) options_.onWalk(folder.root);
  std::vector<std::string> moved;
  std::vector<std::string> gone;
  for (const auto& [dir, stamp] : folder.watched) {
    auto now = StampOf(dir, dir == folder.root);
    if (!now) {
      // Gone: dropped below. Any other failure: the walk from it reports it.
      (now.error().Is(Error::Kind::kNotFound) ? gone : moved).push_back(dir);
    } else if (!now->Same(stamp)) {
      (now->inode != stamp.inode || now->device != stamp.device ? gone : moved).push_back(dir);
    }
  }
  if (std::find(gone.begin(), gone.end(), folder.root) != gone.end()) {
    // The folder itself was removed or put back: walked again whole.
    walkFolders({&folder});
    return;
  }
  std::vector<Step> starts;
  std::unordered_set<std::string> started;
  auto start = [&](const std::string& dir) {
    if (started.insert(dir).second) starts.push_back({&folder, dir});
  };
  for (const auto& dir : gone) {
    if (!folder.watched.count(dir)) continue;  // below one dropped already
    dropSubtree(folder, dir);
    // A directory put in its place is walked as new; one whose parent is
    // left out or gone is not.
    if (IsDirectory(dir, false) && folder.watched.count(ParentOf(dir)) && descend(folder, dir)) start(dir);
  }
  for (const auto& dir : moved) {
    if (!folder.watched.count(dir)) continue;
    DirStamp stamp;
    auto children = ListSubdirectories(dir, &stamp);
    if (!children) {
      if (children.error().Is(Error::Kind::kNotFound)) {
        dropSubtree(folder, dir);
        continue;
      }
      // Walked from there, which reports the problem and keeps its watches.
      start(dir);
      continue;
    }
    folder.watched[dir] = stamp;
    UniqueFd dirFd;
    if (folder.leftOut && !children->empty()) dirFd = OpenDirectory(AT_FDCWD, dir.c_str(), dir == folder.root);
    std::unordered_set<std::string> kept;
    for (auto& child : *children) {
      if (!descend(folder, child, dirFd.get())) continue;
      // A child already watched is not walked from here; if it changed too, its own stamp puts it
      // in `moved` or `gone`.
      if (!folder.watched.count(child) && !folder.unwatchedSet.count(child)) start(child);
      kept.insert(std::move(child));
    }
    for (const auto& child : watchedChildren(folder, dir)) {
      if (!kept.count(child)) dropSubtree(folder, child);
    }
  }
  walk(std::move(starts));
}

// Returns the watched directories directly below `dir`. Of "/a/b", "/a/b/c" and "/a/d" under "/a"
// it gives the first and the last; "/a/b/c" makes it jump to "/a/b0", past the whole subtree.
std::vector<std::string> WatchList::watchedChildren(const Folder& folder, const std::string& dir) const {
  std::vector<std::string> out;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  auto it = folder.watched.lower_bound(prefix);
  while (it != folder.watched.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    const std::string& path = it->first;
    size_t slash = path.find('/', prefix.size());
    if (slash == std::string::npos) {
      out.push_back(path);
      ++it;
      continue;
    }
    // Below a child: everything that starts with "child/" sorts before
    // "child0", so the search skips that subtree whole.
    std::string past = path.substr(0, slash);
    past += '0';
    it = folder.watched.lower_bound(past);
  }
  return out;
}

// Visits directories level by level. The result holds, for folders that had watches before, each
// directory tried, including those that failed; dropUnreached needs it to tell what the walk no
// longer came across.
std::unordered_map<WatchList::Folder*, std::unordered_set<std::string>> WatchList::walk(std::vector<Step> starts) {
  std::unordered_map<Folder*, std::unordered_set<std::string>> reached;
  // One queue for every folder, so the limit is shared out level by level.
  std::deque<Step> queue(std::make_move_iterator(starts.begin()), std::make_move_iterator(starts.end()));
  while (!queue.empty()) {
    Step step = std::move(queue.front());
    queue.pop_front();
    Folder& f = *step.folder;
    // A folder that had nothing watched before has nothing to drop after.
    if (f.hadWatches) reached[&f].insert(step.dir);
    DirStamp* stamp = nullptr;
    // The watch is set before the listing: a subdirectory made in between is then in the listing,
    // reported as an event, or both. The other order could miss it.
    if (!visit(f, step.dir, &stamp)) continue;
    DirStamp listed;
    auto children = ListSubdirectories(step.dir, &listed);
    if (!children) {
      if (children.error().Is(Error::Kind::kNotFound)) continue;  // gone meanwhile: its parent's event follows
      problem(f, step.dir,
              Sprintf("Could not list directory %s, the directories below it are not watched: %s", step.dir,
                      children.error().text()));
      continue;
    }
    if (!f.problems.empty()) f.problems.erase(step.dir);
    // Null for a directory left with the poller, which has no entry in `watched`. The stamp taken
    // with the listing lets a later look-over skip the directory while it is unchanged.
    if (stamp) *stamp = listed;
    UniqueFd dirFd;
    WalkFilter::Scope scope;
    if (f.leftOut && !children->empty()) {
      dirFd = OpenDirectory(AT_FDCWD, step.dir.c_str(), step.dir == f.root);
      if (dirFd) {
        // An empty optional means the scope is unknown and has to be built from the root, while a
        // null scope inside it is a known answer. Starting steps come without one.
        WalkFilter::Scope above = step.above ? *step.above : scopeAbove(f, step.dir);
        scope = f.leftOut->EnterDirectory(above, RelativeTo(f.root, step.dir), dirFd.get(), nullptr);
      }
    }
    for (auto& child : *children) {
      const int parentFd = dirFd.get();
      if (descend(f, child, parentFd, scope)) {
        queue.push_back({&f, std::move(child), parentFd >= 0 ? std::optional(scope) : std::nullopt});
      }
    }
  }
  return reached;
}

// Makes sure `dir` has a watch or at least the poller, and tells whether the walk should list it.
// False means it is gone or failed for a reason other than the limit. A newly watched directory
// starts with an empty stamp, which the caller fills.
bool WatchList::visit(Folder& folder, const std::string& dir, DirStamp** stamp) {
  auto at = folder.watched.lower_bound(dir);
  if (at != folder.watched.end() && at->first == dir) {
    *stamp = &at->second;
    return true;
  }
  // After the first refusal no more watches are asked for until a later Update, WatchFolder or
  // Follow clears the flag.
  if (limitHit_) {
    addUnwatched(folder, dir);
    return true;
  }
  auto added = claim(watcher_, watcherRefs_, dir);
  if (added) {
    *stamp = &folder.watched.emplace_hint(at, dir, DirStamp{})->second;
    // The poller lets go only after the watch is in place, so there is no gap between the two.
    removeUnwatched(folder, dir);
    return true;
  }
  if (added.error().Is(Error::Kind::kWatchLimit)) {
    limitHit_ = true;
    addUnwatched(folder, dir);
    return true;
  }
  if (added.error().Is(Error::Kind::kNotFound)) return false;
  removeUnwatched(folder, dir);
  problem(folder, dir, Sprintf("Could not add path %s to watch list: %s", dir, added.error().text()));
  return false;
}

// Drops what the walk did not come across. Problems are pruned last, since `kept` still reads them
// to decide which directories to spare.
void WatchList::dropUnreached(Folder& folder, const std::unordered_set<std::string>& reached) {
  // What lies below a directory that could not be listed was not reached
  // but may still be there: its watches stay.
  auto kept = [&](const std::string& dir) {
    if (reached.count(dir)) return true;
    for (const auto& [p, line] : folder.problems) {
      if (reached.count(p) && Holds(p, dir) && p != dir) return true;
    }
    return false;
  };
  for (auto it = folder.watched.begin(); it != folder.watched.end();) {
    if (kept(it->first)) {
      ++it;
      continue;
    }
    release(watcher_, watcherRefs_, it->first);
    it = folder.watched.erase(it);
  }
  std::vector<std::string> gone;
  for (const auto& dir : folder.unwatched) {
    if (!kept(dir)) gone.push_back(dir);
  }
  for (const auto& dir : gone) removeUnwatched(folder, dir);
  for (auto it = folder.problems.begin(); it != folder.problems.end();) {
    it = reached.count(it->first) ? std::next(it) : folder.problems.erase(it);
  }
}

// Forgets `dir` and everything below it in this folder and tells whether a watched or polled
// directory was among them; a problem alone does not count.
bool WatchList::dropSubtree(Folder& folder, const std::string& dir) {
  bool dropped = false;
  for (const auto& p : AtOrBelow(folder.watched, dir)) {
    release(watcher_, watcherRefs_, p);
    folder.watched.erase(p);
    dropped = true;
  }
  std::vector<std::string> gone;
  for (const auto& p : folder.unwatched) {
    if (Holds(dir, p)) gone.push_back(p);
  }
  for (const auto& p : gone) removeUnwatched(folder, p);
  for (const auto& p : AtOrBelow(folder.problems, dir)) folder.problems.erase(p);
  return dropped || !gone.empty();
}

void WatchList::dropFolder(Folder& folder) {
  for (const auto& [dir, stamp] : folder.watched) release(watcher_, watcherRefs_, dir);
  folder.watched.clear();
  for (const auto& dir : folder.unwatched) release(poller_, pollerRefs_, dir);
  folder.unwatched.clear();
  folder.unwatchedSet.clear();
  folder.problems.clear();
}

void WatchList::retryProblems(Folder& folder) {
  if (folder.problems.empty()) return;
  std::vector<Step> starts;
  for (const auto& [dir, line] : folder.problems) starts.push_back({&folder, dir});
  walk(std::move(starts));
}

void WatchList::retryUnwatched() {
  for (auto& [root, f] : folders_) {
    if (limitHit_) return;
    // Breadth-first order, so the upper levels get the watches first.
    std::vector<std::string> pending = f->unwatched;
    // Works on a copy, since visit and removeUnwatched shorten the list.
    for (const auto& dir : pending) {
      DirStamp* stamp = nullptr;  // left untrusted: listed again by the next look-over
      if (visit(*f, dir, &stamp)) {
        if (limitHit_) break;
        continue;
      }
      removeUnwatched(*f, dir);  // gone, or failing for another reason (logged)
    }
  }
}

// The set answers membership quickly, and the vector keeps the order in which directories were
// met, which retryUnwatched follows; both hold the same paths.
void WatchList::addUnwatched(Folder& folder, const std::string& dir) {
  if (!folder.unwatchedSet.insert(dir).second) return;
  folder.unwatched.push_back(dir);
  if (auto r = claim(poller_, pollerRefs_, dir); !r && !r.error().Is(Error::Kind::kNotFound)) {
    Log().Error("Could not look for changes in %s: %s", dir, r.error().text());
  }
}

void WatchList::removeUnwatched(Folder& folder, const std::string& dir) {
  if (folder.unwatchedSet.empty() || folder.unwatchedSet.erase(dir) == 0) return;
  folder.unwatched.erase(std::find(folder.unwatched.begin(), folder.unwatched.end(), dir));
  release(poller_, pollerRefs_, dir);
}

// Logs a line once per directory as long as it stays the same, since failing directories are tried
// again at each Update.
void WatchList::problem(Folder& folder, const std::string& dir, std::string line) {
  auto& logged = folder.problems[dir];
  if (logged == line) return;
  logged = std::move(line);
  Log().Error("%s", logged);
}

// Reports a folder once when directories are first left with the poller and once more when all are
// watched again. `needed` adds up the watches in use and the directories waiting.
void WatchList::reportLimits() {
  int64_t needed = static_cast<int64_t>(watcherRefs_.size());
  for (const auto& [root, f] : folders_) needed += static_cast<int64_t>(f->unwatched.size());
  for (auto& [root, f] : folders_) {
    if (!f->unwatched.empty() && !f->limitReported) {
      f->limitReported = true;
      WatchLimit limit = watcher_.ReachedLimit().value_or(WatchLimit{"fs.inotify.max_user_watches", -1});
      size_t watched = f->watched.size();
      // The suggested value leaves room to grow: twice the need, but above the present limit,
      // rounded up to a power of two. With 8300 needed and 8192 allowed, 16600 becomes 32768.
      Log().Error(
          "Could not watch every directory of %s: the system allows %d watches (%s); %d of %d directories are "
          "watched, changes in the others are found every %d s. To watch all: sysctl %s=%d",
          root, limit.allowed, limit.setting, watched, watched + f->unwatched.size(), options_.pollInterval.count(),
          limit.setting, PowerOfTwoAtLeast(std::max(2 * needed, limit.allowed + 1)));
    } else if (f->unwatched.empty() && f->limitReported) {
      f->limitReported = false;
      Log().Info("Every directory of %s is watched now (%d directories)", root, f->watched.size());
    }
  }
}

void WatchList::reportChanges() {
  if (removed_ > 0 || added_ > 0) Log().Info("Updated watch list: %d paths removed, %d paths added", removed_, added_);
  removed_ = 0;
  added_ = 0;
}

// Adds a user of `dir`; only the first one reaches Add, and a refused Add leaves no count behind.
// `refs` must be the table that belongs to `notifier`.
Result<void> WatchList::claim(Notifier& notifier, std::unordered_map<std::string, int>& refs, const std::string& dir) {
  auto it = refs.find(dir);
  if (it != refs.end()) {
    ++it->second;
    return Ok();
  }
  if (auto r = notifier.Add(dir); !r) return r;
  refs.emplace(dir, 1);
  if (&notifier == &watcher_) ++added_;
  return Ok();
}

void WatchList::release(Notifier& notifier, std::unordered_map<std::string, int>& refs, const std::string& dir) {
  auto it = refs.find(dir);
  if (it == refs.end() || --it->second > 0) return;
  // The count goes before Remove is tried, so even after a failure the next claim calls Add again.
  refs.erase(it);
  auto r = notifier.Remove(dir);
  // A watch the system dropped with its directory is gone already.
  if (!r && !r.error().Is(Error::Kind::kNotWatched)) {
    Log().Error("Could not remove path %s from watch list: %s", dir, r.error().text());
    return;
  }
  if (&notifier == &watcher_) ++removed_;
}

}  // namespace halvo::watch
