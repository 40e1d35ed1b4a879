/*
 * Decides entry by entry what a folder's backup leaves out, and keeps the deciding filter for each
 * configured folder. FolderFilters::Get asks for the folder's rules, hands back the stored filter
 * while they are the same object, and otherwise places the agent's own folders relative to the
 * folder and builds a new filter. A walk carries the scope from EnterDirectory into Decide, whose
 * reason the LeavesOut calls reduce to yes or no. RunFilter wraps a shared filter and adds one
 * run's record of names that are not UTF-8.
 */
#include "agent/backup/folder_filter.h"

#include <filesystem>
#include <optional>

#include "common/clean_path.h"
#include "common/logger.h"
#include "common/pseudo_mount.h"
#include "common/tree_walk.h"
#include "common/utf8.h"

namespace halvo {

namespace {

// The path with links resolved as far as it exists; the rest as it is
// written, made absolute and clean.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  // When resolving fails, as on a loop of links, the path is only cleaned as text, so the
  // comparison then knows nothing of links.
  if (ec) return CleanPath(path);
  return CleanPath(resolved.string());
}

// `path` below `dir` ("" when they are the same), or nullopt.
std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  if (path == dir) return std::string();
  // "/" already ends in the separator, so the test below would look for a second one; "/var/log"
  // gives "var/log" here.
  if (dir == "/") return path.substr(1);
  // The separator must follow the prefix, or siblings would match: with dir "/data/log",
  // "/data/log/x" gives "x", while "/data/logs/x" has 's' at index 9 and gives nullopt.
  if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
    return path.substr(dir.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

OwnFoldersWithin FindOwnFolders(const std::string& folder, const std::vector<OwnFolder>& own) {
  OwnFoldersWithin out;
  const std::string root = Resolved(folder);
  for (const auto& o : own) {
    const std::string path = Resolved(o.path);
    // Both directions are tried. For the folder "/home/u", an own folder "/home/u/agent/log" gives
    // "agent/log", while "/home" holds the folder and gives "". One that is neither inside nor
    // above adds nothing.
    if (auto rel = Below(root, path)) {
      out.relativePaths.push_back(*rel);
      out.found.push_back(o);
    } else if (Below(path, root)) {
      out.relativePaths.push_back("");
      out.found.push_back(o);
    }
  }
  return out;
}

FolderFilter::FolderFilter(std::shared_ptr<const ignore::FolderRules> rules, std::vector<std::string> ownRelativePaths)
    : rules_(std::move(rules)), own_(std::move(ownRelativePaths)) {
  // A single empty path is enough: the whole folder then lies in an own folder, whatever the other
  // paths are.
  for (const auto& p : own_) all_ = all_ || p.empty();
}

WalkFilter::Scope FolderFilter::EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd,
                                               const Holds& holds) const {
  // Inside the agent's own folders nothing is kept: no ignore file there
  // needs reading.
  if (!rules_ || all_) return parent;
  return rules_->EnterDirectory(parent, relativeDir, dirFd, holds);
}

// The first reason that applies wins, and RunFilter depends on this: an entry that the rules leave
// out comes back as kRules even if its name is not UTF-8, so it is never recorded.
LeftOutBecause FolderFilter::Decide(const Scope& scope, std::string_view relativePath, std::string_view name,
                                    EntryType type, int dirFd, bool listedLater) const {
  if (rules_ && (listedLater ? rules_->LeavesOutUnlisted(scope, relativePath, name, type, dirFd)
                             : rules_->LeavesOut(scope, relativePath, name, type, dirFd))) {
    return LeftOutBecause::kRules;
  }
  if (all_) return LeftOutBecause::kOwnFolder;
  if (type == EntryType::kDirectory) {
    // An exact match is enough, because a walk does not go into a directory that was left out and
    // so never asks about what lies below it. inOwnFolder cannot count on that.
    for (const auto& p : own_) {
      if (relativePath == p) return LeftOutBecause::kOwnFolder;
    }
    if (PseudoFileSystemMountedAt(dirFd, name)) return LeftOutBecause::kPseudoFileSystem;
  }
  // The walk asks about every entry of a kept directory, so the last
  // element is the only one not checked yet.
  if (!IsValidUTF8(name)) return LeftOutBecause::kNotUTF8;
  return LeftOutBecause::kKept;
}

bool FolderFilter::LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                             int dirFd) const {
  return Decide(scope, relativePath, name, type, dirFd) != LeftOutBecause::kKept;
}

bool FolderFilter::LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name,
                                     EntryType type, int dirFd) const {
  return Decide(scope, relativePath, name, type, dirFd, /*listedLater=*/true) != LeftOutBecause::kKept;
}

bool FolderFilter::LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd,
                                   const Holds& holds) const {
  // Inside an own folder nothing is kept, and nothing below is looked at.
  return rules_ && !all_ && rules_->LeavesOutListed(parent, relativeDir, dirFd, holds);
}

// A changed path comes without its parents having been asked about, so everything below an own
// folder must match too: "agent/log" covers "agent/log/a.txt" but not "agent/logs".
bool FolderFilter::inOwnFolder(std::string_view relativePath) const {
  if (all_) return true;
  for (const auto& p : own_) {
    if (relativePath == p ||
        (relativePath.size() > p.size() && relativePath.compare(0, p.size(), p) == 0 && relativePath[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool FolderFilter::LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const {
  // The empty path is the folder itself, which the rules are not asked about.
  if (relativePath.empty()) return all_;
  // The whole path is checked for UTF-8, not just the last name as in Decide, since no walk has
  // checked the directories above it.
  if (inOwnFolder(relativePath) || !IsValidUTF8(relativePath)) return true;
  return rules_ && rules_->LeavesOutChangedPath(folder, relativePath);
}

bool RunFilter::Remember(LeftOutBecause why, std::string_view relativePath, EntryType type) const {
  if (why == LeftOutBecause::kNotUTF8) {
    // emplace keeps the first record of a path, so a second walk meeting the same entry adds
    // nothing.
    notUTF8_.With([&](auto& t) { t.emplace(std::string(relativePath), type == EntryType::kDirectory); });
  }
  return why != LeftOutBecause::kKept;
}

bool RunFilter::LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                          int dirFd) const {
  return Remember(filter_->Decide(scope, relativePath, name, type, dirFd), relativePath, type);
}

bool RunFilter::LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name,
                                  EntryType type, int dirFd) const {
  return Remember(filter_->Decide(scope, relativePath, name, type, dirFd, /*listedLater=*/true), relativePath, type);
}

std::map<std::string, bool> RunFilter::NotUTF8() const {
  // Returns a copy made under the guard, so walks may go on recording while the caller reads it.
  return notUTF8_.With([](const auto& t) { return t; });
}

FolderFilters::FolderFilters(std::vector<OwnFolder> own)
    : own_([&] {
        std::vector<OwnFolder> kept;
        for (auto& o : own) {
          if (!o.path.empty()) kept.push_back(std::move(o));
        }
        return kept;
      }()),
      rules_([](const std::string& problem) { Log().Error("%s", problem); }) {}

std::shared_ptr<const FolderFilter> FolderFilters::Get(const std::string& folder) {
  std::shared_ptr<const ignore::FolderRules> rules = rules_.Get(folder);
  auto found = table_.With([&](auto& t) -> std::shared_ptr<const FolderFilter> {
    auto it = t.find(folder);
    // Compares pointers, not contents: a different rules object counts as a change and leads to a
    // new filter.
    return it != t.end() && it->second.rules == rules ? it->second.filter : nullptr;
  });
  if (found) return found;

  // Resolving paths goes to the disk, so it is done before the table is locked again. Two callers
  // may both get here; the later one's filter is dropped if the rules are the same.
  OwnFoldersWithin own = FindOwnFolders(folder, own_);
  auto filter = std::make_shared<const FolderFilter>(rules, std::move(own.relativePaths));
  bool tell = false;
  // Another caller may have installed the same rules meanwhile: the first
  // filter installed stays, so that a rules change is seen once.
  filter = table_.With([&](auto& t) {
    Entry& e = t[folder];
    // The filter is tested as well because a new entry starts with null rules, which would equal
    // null `rules` and leave the entry without a filter.
    if (e.rules != rules || !e.filter) {
      e.rules = rules;
      e.filter = filter;
    }
    // Settled under the lock, so that of several callers at once only one logs. The mark outlives
    // a change of rules, as the entry is updated in place.
    tell = !e.told && !own.found.empty();
    e.told = e.told || tell;
    return e.filter;
  });
  if (tell) {
    std::string which;
    for (const auto& o : own.found) which += (which.empty() ? "" : ", ") + o.what + " " + o.path;
    Log().Info("the agent's own folders are left out of the backup of %s: %s", folder, which);
  }
  return filter;
}

void FolderFilters::Forget(const std::string& folder) {
  rules_.Forget(folder);
  // The mark that the own folders were told goes with the entry, so a folder added again is told
  // about again. Filters already handed out stay valid through their shared pointers.
  table_.With([&](auto& t) { t.erase(folder); });
}

}  // namespace halvo
