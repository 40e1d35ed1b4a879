// What a configured folder leaves out of its backup: the patterns of the
// .halvoignore files in it, and every directory tagged as a cache
// (CACHEDIR.TAG), whatever the patterns say. The scan, the watch list, the
// change triggers and the CLI's check all ask this one place.
//
// Ignore files stack as .gitignore files do: a file in a directory applies
// to everything below that directory, its patterns taken relative to it
// ("/x" is that directory's x), and a deeper file decides before the files
// above it, so it can re-include what they leave out (not inside a
// directory they leave out, which is never entered). The root's file is
// read once, when the rules are made; the deeper ones each time a walk
// enters their directory, so a walk always sees them as they are then.
//
// FolderRules is immutable; every member may be called from any number of
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ignore/ignore_rules.h"
#include "common/walk_filter.h"

namespace halvo::ignore {

inline constexpr std::string_view kIgnoreFileName = ".halvoignore";
// A longer ignore file is no list of patterns a person keeps: the folder's
// runs fail rather than compile it.
inline constexpr size_t kMaxIgnoreFileBytes = 1 << 20;

// The ignore files that apply inside one directory of the folder: the one
// in it (if any) and, through `parent`, those above it. A walk's scope
// (WalkFilter::Scope) holds one.
struct RulesScope {
  std::shared_ptr<const RulesScope> parent;  // null at the root
  std::string dir;                           // the file's directory below the folder; "" at the root
  std::shared_ptr<const IgnoreRules> rules;

  // The file's path below the folder: ".halvoignore", "sub/.halvoignore".
  std::string File() const;
};

// Why an entry is left out or kept.
struct EntryDecision {
  bool leftOut = false;
  bool cacheDirectory = false;  // left out for its CACHEDIR.TAG
  Decision rule;                // the line that decided, when one did
  // The ignore file of that line; valid while the scope asked in lives.
  const RulesScope* source = nullptr;
};

// Gets one line for each problem of a deeper ignore file (ProblemText).
using ProblemReport = std::function<void(const std::string&)>;

class FolderRules final : public WalkFilter {
 public:
  // The rules for the root ignore file's text (nullopt: the folder has
  // none); its problems go to `problems` (when given). `folder` names the
  // deeper files in the lines given to `report`, which must be safe to
  // call from several threads at once.
  explicit FolderRules(std::optional<std::string> text, std::vector<Problem>* problems = nullptr,
                       std::string folder = "", ProblemReport report = nullptr);
  // The rules of a folder whose ignore file is there but cannot be used:
  // they leave nothing out, and FileError says why the folder's runs fail.
  static std::shared_ptr<const FolderRules> Unusable(std::string error);

  // The text of <folder>/.halvoignore, or nullopt when there is none (or
  // the folder cannot be opened). Symbolic links are never followed to find
  // it: an ignore file that is one, or is no regular file, cannot be read
  // or is larger than kMaxIgnoreFileBytes is an error.
  static Result<std::optional<std::string>> ReadIgnoreFile(const std::string& folder);
  // The same for the directory open as `dirFd`; `shownPath` names the file
  // in the error.
  static Result<std::optional<std::string>> ReadIgnoreFileAt(int dirFd, const std::string& shownPath);

  // Reads and compiles the folder's root ignore file.
  static std::shared_ptr<const FolderRules> Load(const std::string& folder, std::vector<Problem>* problems = nullptr,
                                                 ProblemReport report = nullptr);

  const std::optional<std::string>& Text() const { return text_; }
  // Why the root's ignore file cannot be used, when it cannot.
  const std::optional<std::string>& FileError() const { return fileError_; }
  const IgnoreRules& Rules() const { return *root_->rules; }
  // The scope of the folder's root: its own ignore file only.
  const std::shared_ptr<const RulesScope>& RootScope() const { return root_; }

  // The scope of a directory the walk enters: the parent's, with the
  // directory's own ignore file on top when it has one (read from `dirFd`;
  // `holds`, when set, spares the look for a file the listing does not
  // show). The root (no parent, "") gets RootScope(). A deeper file that
  // cannot be used is told to the report, with why, and the files above it
  // decide in its directory.
  Scope EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override;

  // An entry met while walking the folder, in the scope of the directory
  // that holds it (null: the root's), with that directory open as `dirFd`.
  // The patterns come first, the deepest file first; a directory they keep
  // is then looked at for its cache tag.
  EntryDecision DecideEntry(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                            int dirFd) const;
  bool LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                 int dirFd) const override;
  // For walks: the patterns alone, and the cache tag looked for in the
  // listing of a directory they keep, opened only when the listing shows
  // one (a probe per directory fails in almost every directory).
  bool DecidesListed() const override { return true; }
  bool LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                         int dirFd) const override;
  bool LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd, const Holds& holds) const override;

  // A changed path anywhere below `folder` (a change the watcher reports):
  // whether it or a directory above it is left out, looked at on disk now,
  // with the ignore files on the way. The folder itself and the ignore
  // files are never left out here, since a change of an ignore file changes
  // what the next run backs up.
  bool LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const;

 private:
  // The patterns' decision for `relativePath` in `scope`, the deepest file
  // first; `source` is set to the deciding file's scope.
  Decision decide(const RulesScope* scope, std::string_view relativePath, bool isDirectory,
                  const RulesScope** source) const;

  std::optional<std::string> text_;
  std::optional<std::string> fileError_;
  std::shared_ptr<const RulesScope> root_;
  std::string folder_;
  ProblemReport report_;
};

// "<file>:<line>: <reason>: <pattern>", the error line for a problem of the
// ignore file at `ignoreFilePath`.
std::string ProblemText(const std::string& ignoreFilePath, const Problem& problem);

}  // namespace halvo::ignore
