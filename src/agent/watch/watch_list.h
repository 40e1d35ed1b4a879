// The watch list: which directories of the watched folders the notifier
// watches, kept up to date from the notifier's own events, with walks only
// where the tree may have changed.
//
// - A directory created or moved into a folder is watched at once with
//   everything below it (the watch first, then the listing, so nothing
//   created in between is missed); one removed or moved away is dropped.
// - Update, every few seconds, walks only the folders whose directory
//   structure may have changed since the last one (a directory created,
//   removed or moved in them, lost events, a folder new to the list), looks
//   again at directories that could not be watched or listed, and looks
//   over every folder at most every `fullWalkInterval` as a safety net:
//   each watched directory's stamp (see DirStamp) is taken, and only those
//   whose stamp moved since they were listed are listed again.
// - Past the system's watch limit it watches breadth-first what fits (so
//   each folder's upper levels are watched), hands the rest to the poller,
//   writes one line per folder while that lasts, and watches the rest as
//   soon as watches are free again.
// - A directory that cannot be watched or listed is skipped and logged once
//   until its error changes; everything else is watched.
// - A directory that its folder's rules leave out is not watched, nor is
//   anything below it. The rules are asked for at every Update; a folder
//   whose rules changed is walked again then.
//
// Not thread-safe: one task (the service's refresh task) makes every call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/watch/dir_listing.h"
#include "agent/watch/notifier.h"
#include "common/fs_walk.h"

namespace halvo::watch {

// Where the points in time of the walks come from, so the long intervals
// are tested without sleeping.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct WatchListOptions {
  MonotonicClock clock;  // steady_clock::now when empty
  std::chrono::steady_clock::duration fullWalkInterval = std::chrono::minutes(10);
  // How often the poller looks at the directories past the limit; named in
  // the limit's log line.
  std::chrono::seconds pollInterval = std::chrono::seconds(60);
  // Told the folder each time a whole folder is walked or looked over.
  std::function<void(const std::string& folder)> onWalk;
};

class WatchList {
 public:
  // `watcher` is the native notifier, `poller` the one that watches the
  // directories past its limit. Both outlive the list.
  WatchList(Notifier& watcher, Notifier& poller, WatchListOptions options);

  // Makes the watched set follow `folders` (see above).
  void Update(const std::vector<std::string>& folders);
  // Follows a directory created, removed or moved that `event` reports, and
  // a changed rules file.
  void Follow(const Event& event);
  // Whether `event` may change the watched set (Follow does something with
  // it). Reads only what SetLeftOutRules set, so any thread may call it
  // once the tasks run.
  bool MayChangeTree(const Event& event) const;
  // Watches `folder` and every directory below it now, when it is not
  // watched yet.
  void WatchFolder(const std::string& folder);
  // Events were lost: every folder is walked at the next Update.
  void WalkAllAtNextUpdate();
  // Where each folder's rules of what it leaves out come from; none leave
  // anything out when unset. A file named `rulesFileName` in any directory
  // of a folder holds rules too: a change of one has the folder walked
  // again at the next Update.
  void SetLeftOutRules(WalkFilterSource leftOut, std::string rulesFileName = "") {
    leftOut_ = std::move(leftOut);
    rulesFileName_ = std::move(rulesFileName);
  }

 private:
  struct Folder {
    std::string root;                      // normal form
    std::map<std::string, DirStamp> watched;  // directories with a native watch, as last listed
    std::vector<std::string> unwatched;    // past the limit, breadth-first; on the poller
    std::unordered_set<std::string> unwatchedSet;
    std::map<std::string, std::string> problems;  // directory -> the line logged for it
    std::shared_ptr<const WalkFilter> leftOut;  // as of the last Update; none: nothing left out
    bool walkNext = true;                  // walk the whole folder at the next Update
    bool lookOverNext = false;             // look over its stamps at the next Update
    bool limitReported = false;
    // Anything watched, polled or failing before the walk under way: only
    // then are the directories it reaches kept for dropping the others.
    bool hadWatches = true;
  };
  struct Step {
    Folder* folder;
    std::string dir;
    // The filter's scope of the directory that holds `dir`, when the walk
    // came from there; otherwise it is found from the folder's root down.
    std::optional<WalkFilter::Scope> above;
  };

  // The one place that decides whether a directory of a folder is watched
  // and descended into: it lies in the folder and neither it nor a directory
  // above it is left out. With `parentFd` open on the directory that holds
  // `dir`, which was itself descended into, and `above` its filter scope,
  // only `dir` is asked about.
  bool descend(const Folder& folder, const std::string& dir, int parentFd = -1,
               const WalkFilter::Scope& above = nullptr) const;
  // The filter's scope of the directory that holds `dir`, entered from the
  // folder's root down; null for the root itself, or when a directory on
  // the way cannot be opened.
  WalkFilter::Scope scopeAbove(const Folder& folder, const std::string& dir) const;
  // Asks for the folder's rules; new ones have it walked again.
  void loadRules(Folder& folder);

  void walkFolders(const std::vector<Folder*>& folders);
  // The safety net over a folder walked before: lists again only the
  // watched directories whose stamp moved, drops those gone, and walks the
  // new directories found in them.
  void lookOver(Folder& folder);
  // The watched directories directly inside `dir`.
  std::vector<std::string> watchedChildren(const Folder& folder, const std::string& dir) const;
  // Breadth-first from `starts`: each directory is watched, then listed.
  // Returns the directories reached, per folder.
  std::unordered_map<Folder*, std::unordered_set<std::string>> walk(std::vector<Step> starts);
  // Watches `dir` for `folder`; false when it is not to be listed. `stamp`
  // is pointed at its stamp when it has a native watch.
  bool visit(Folder& folder, const std::string& dir, DirStamp** stamp);
  void dropUnreached(Folder& folder, const std::unordered_set<std::string>& reached);
  bool dropSubtree(Folder& folder, const std::string& dir);
  void dropFolder(Folder& folder);
  void retryProblems(Folder& folder);
  void retryUnwatched();
  void addUnwatched(Folder& folder, const std::string& dir);
  void removeUnwatched(Folder& folder, const std::string& dir);
  void problem(Folder& folder, const std::string& dir, std::string line);
  void reportLimits();
  void reportChanges();
  std::vector<Folder*> foldersHolding(const std::string& path);

  // Watches shared by folders inside each other are counted, so dropping
  // one folder keeps the other's.
  Result<void> claim(Notifier& notifier, std::unordered_map<std::string, int>& refs, const std::string& dir);
  void release(Notifier& notifier, std::unordered_map<std::string, int>& refs, const std::string& dir);

  std::chrono::steady_clock::time_point now() const { return options_.clock(); }

  Notifier& watcher_;
  Notifier& poller_;
  WatchListOptions options_;
  WalkFilterSource leftOut_;
  std::string rulesFileName_;
  std::map<std::string, std::unique_ptr<Folder>> folders_;
  std::unordered_map<std::string, int> watcherRefs_;
  std::unordered_map<std::string, int> pollerRefs_;
  std::chrono::steady_clock::time_point lastFullWalk_;
  bool limitHit_ = false;  // in the current call: adding more is not tried
  int added_ = 0;
  int removed_ = 0;
};

}  // namespace halvo::watch
