// What one configured folder leaves out of its backup, all of it in one
// filter that the scan, the watch list and the change triggers ask: the
// folder's ignore rules; the agent's own log and config folders, whose
// backup would make every log line a change and send the local API key to
// the device; and entries whose names are not UTF-8, which the device's
// JSON cannot carry as they are (they would come back as other names, never
// match and start the folder's runs again and again); and the mount points
// of the kernel's own file systems (/proc, /sys, /dev), which hold no files
// of the user's and which backing up "/" would otherwise walk.
//
// A FolderFilter is immutable; every member may be called from any number of
// threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/ignore/folder_rules.h"
#include "common/ignore/rules_cache.h"
#include "common/walk_filter.h"

namespace halvo {

enum class LeftOutBecause { kKept, kRules, kOwnFolder, kPseudoFileSystem, kNotUTF8 };

// An own folder of the agent (`path`, as configured) and what it is, for
// the information line ("log folder", "config folder").
struct OwnFolder {
  std::string what;
  std::string path;
};

// Where the own folders lie in `folder`, compared with links resolved (the
// walks of the folder never follow one, so they reach an own folder only
// by its real path): for each own folder inside it, its path below the
// folder; "" for one that is the folder itself or holds it.
struct OwnFoldersWithin {
  std::vector<std::string> relativePaths;
  std::vector<OwnFolder> found;  // the ones inside `folder` or holding it, in the given order
};
OwnFoldersWithin FindOwnFolders(const std::string& folder, const std::vector<OwnFolder>& own);

class FolderFilter final : public WalkFilter {
 public:
  // `ownRelativePaths`: as FindOwnFolders gives them.
  FolderFilter(std::shared_ptr<const ignore::FolderRules> rules, std::vector<std::string> ownRelativePaths);

  // The ignore rules decide first: what the user left out is not reported.
  // `scope` as EnterDirectory made it for the directory holding the entry.
  // `listedLater`: the rules' look inside a directory is left to
  // LeavesOutListed (see WalkFilter::DecidesListed).
  LeftOutBecause Decide(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                        int dirFd, bool listedLater = false) const;
  Scope EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override;
  bool LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                 int dirFd) const override;
  bool DecidesListed() const override { return rules_ != nullptr; }
  bool LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                         int dirFd) const override;
  bool LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override;

  // A changed path below `folder` that the watcher reports: whether it or a
  // directory above it is left out (see FolderRules::LeavesOutChangedPath).
  bool LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const;

  const std::shared_ptr<const ignore::FolderRules>& Rules() const { return rules_; }

 private:
  bool inOwnFolder(std::string_view relativePath) const;

  std::shared_ptr<const ignore::FolderRules> rules_;
  std::vector<std::string> own_;
  bool all_ = false;  // the folder is an own folder or inside one
};

// One run's view of a folder's filter: it remembers the entries left out
// because their names are not UTF-8, so that the run reports each once,
// however many walks meet it. Safe for concurrent calls.
class RunFilter final : public WalkFilter {
 public:
  explicit RunFilter(std::shared_ptr<const FolderFilter> filter) : filter_(std::move(filter)) {}

  Scope EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override {
    return filter_->EnterDirectory(parent, relativeDir, dirFd, holds);
  }
  bool LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                 int dirFd) const override;
  bool DecidesListed() const override { return filter_->DecidesListed(); }
  bool LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                         int dirFd) const override;
  bool LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override {
    return filter_->LeavesOutListed(parent, relativeDir, dirFd, holds);
  }

  // Relative path to whether it is a directory, of every entry met so far
  // whose name is not UTF-8, in byte order.
  std::map<std::string, bool> NotUTF8() const;

 private:
  bool Remember(LeftOutBecause why, std::string_view relativePath, EntryType type) const;

  std::shared_ptr<const FolderFilter> filter_;
  mutable Guarded<std::map<std::string, bool>> notUTF8_;
};

// The filters of the configured folders as their ignore files now read
// (see ignore::RulesCache): the same filter object while a folder's rules
// stay the same, so that the watch list can tell when they changed. Tells
// once per folder, with one information line, which own folders it leaves
// out, when the folder's filter is first made (its first run or watch after
// the agent started or the folder was added).
//
// Thread-safe; the table's lock is held only to look up or install an
// entry, never while reading rules or logging.
class FolderFilters {
 public:
  // `own`: the agent's own folders (empty paths are dropped).
  explicit FolderFilters(std::vector<OwnFolder> own);

  std::shared_ptr<const FolderFilter> Get(const std::string& folder);
  // Drops what is kept for the folder (a folder backup that was removed).
  void Forget(const std::string& folder);

 private:
  struct Entry {
    std::shared_ptr<const ignore::FolderRules> rules;
    std::shared_ptr<const FolderFilter> filter;
    bool told = false;
  };

  const std::vector<OwnFolder> own_;
  ignore::RulesCache rules_;
  Guarded<std::map<std::string, Entry>> table_;
};

}  // namespace halvo
