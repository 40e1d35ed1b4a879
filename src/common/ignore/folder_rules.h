// What a configured folder leaves out of its backup: the patterns of the
// .halvoignore file at its root, and every directory tagged as a cache
// (CACHEDIR.TAG), whatever the patterns say. The scan, the watch list, the
// change triggers and the CLI's check all ask this one place.
//
// FolderRules is immutable; every member may be called from any number of
// threads at once.
#pragma once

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

// Why an entry is left out or kept.
struct EntryDecision {
  bool leftOut = false;
  bool cacheDirectory = false;  // left out for its CACHEDIR.TAG
  Decision rule;                // the line that decided, when one did
};

class FolderRules final : public WalkFilter {
 public:
  // The rules for the ignore file's text (nullopt: the folder has none).
  FolderRules(std::optional<std::string> text, std::vector<Problem>* problems = nullptr);
  // The rules of a folder whose ignore file is there but cannot be used:
  // they leave nothing out, and FileError says why the folder's runs fail.
  static std::shared_ptr<const FolderRules> Unusable(std::string error);

  // The text of <folder>/.halvoignore, or nullopt when there is none (or
  // the folder cannot be opened). Symbolic links are never followed to find
  // it: an ignore file that is one, or is no regular file, cannot be read
  // or is larger than kMaxIgnoreFileBytes is an error.
  static Result<std::optional<std::string>> ReadIgnoreFile(const std::string& folder);

  // Reads and compiles the folder's ignore file.
  static std::shared_ptr<const FolderRules> Load(const std::string& folder, std::vector<Problem>* problems = nullptr);

  const std::optional<std::string>& Text() const { return text_; }
  // Why the ignore file cannot be used, when it cannot.
  const std::optional<std::string>& FileError() const { return fileError_; }
  const IgnoreRules& Rules() const { return rules_; }

  // An entry met while walking the folder, with its directory open as
  // `dirFd`. The patterns come first; a directory they keep is then looked
  // at for its cache tag.
  EntryDecision DecideEntry(std::string_view relativePath, std::string_view name, EntryType type, int dirFd) const;
  bool LeavesOut(std::string_view relativePath, std::string_view name, EntryType type, int dirFd) const override;

  // A changed path anywhere below `folder` (a change the watcher reports):
  // whether it or a directory above it is left out, looked at on disk now.
  // The folder itself and its ignore file are never left out here, since a
  // change of the ignore file changes what the next run backs up.
  bool LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const;

 private:
  std::optional<std::string> text_;
  std::optional<std::string> fileError_;
  IgnoreRules rules_;
};

// "<file>:<line>: <reason>: <pattern>", the error line for a problem of the
// ignore file at `ignoreFilePath`.
std::string ProblemText(const std::string& ignoreFilePath, const Problem& problem);

}  // namespace halvo::ignore
