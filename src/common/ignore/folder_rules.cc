/*
 * Decides which entries of a folder a walk leaves out, from ignore files and from cache tags. Each
 * ignore file becomes a scope that points to the scope above it, and decide() climbs from the
 * innermost scope to the root until one has a verdict. A walk passes the scope it got from
 * EnterDirectory back in when it asks about the entries of that directory. LeavesOutChangedPath
 * needs no walk: it opens the directories of a single path itself and builds the same scopes on
 * the way.
 */
#include "common/ignore/folder_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/clean_path.h"
#include "common/ignore/cache_tag.h"
#include "common/own_file.h"
#include "common/tree_walk.h"
#include "common/unique_fd.h"

namespace halvo::ignore {

std::string RulesScope::File() const {
  return dir.empty() ? std::string(kIgnoreFileName) : dir + "/" + std::string(kIgnoreFileName);
}

// The root scope is parsed from text_, since the parameter has already been moved from, so the
// class has to declare text_ before root_.
FolderRules::FolderRules(std::optional<std::string> text, std::vector<Problem>* problems, std::string folder,
                         ProblemReport report)
    : text_(std::move(text)),
      root_(std::make_shared<const RulesScope>(RulesScope{
          nullptr, "", std::make_shared<const IgnoreRules>(text_ ? IgnoreRules::Parse(*text_, problems) : IgnoreRules())})),
      folder_(std::move(folder)),
      report_(std::move(report)) {}

// The result carries the error and a root scope without rules, which decide() skips.
std::shared_ptr<const FolderRules> FolderRules::Unusable(std::string error) {
  auto rules = std::make_shared<FolderRules>(std::nullopt);
  rules->fileError_ = std::move(error);
  return rules;
}

Result<std::optional<std::string>> FolderRules::ReadIgnoreFile(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::optional<std::string>();
  return ReadIgnoreFileAt(dir.get(), JoinPath(CleanPath(folder), kIgnoreFileName));
}

Result<std::optional<std::string>> FolderRules::ReadIgnoreFileAt(int dirFd, const std::string& shownPath) {
  auto text = ReadOwnFileAt(dirFd, std::string(kIgnoreFileName), shownPath, kMaxIgnoreFileBytes);
  if (!text) {
    // A missing file is the ordinary case and gives an empty optional; other failures stay errors,
    // so that callers can tell the two apart.
    if (text.error().Is(Error::Kind::kNotFound)) return std::optional<std::string>();
    return text.error().Wrap("the ignore file cannot be used");
  }
  return std::optional<std::string>(std::move(*text));
}

std::shared_ptr<const FolderRules> FolderRules::Load(const std::string& folder, std::vector<Problem>* problems,
                                                     ProblemReport report) {
  auto file = ReadIgnoreFile(folder);
  if (!file) return Unusable(file.error().text());
  return std::make_shared<const FolderRules>(std::move(*file), problems, folder, std::move(report));
}

// Returns the scope for entries of this directory: the parent's own when no ignore file is found
// here, else a new one that keeps its parent alive through a shared pointer.
WalkFilter::Scope FolderRules::EnterDirectory(const Scope& parent, std::string_view relativeDir, int dirFd,
                                              const Holds& holds) const {
  if (relativeDir.empty()) return root_;
  auto above = parent ? std::static_pointer_cast<const RulesScope>(parent) : root_;
  // A listing that lacks the name saves an open per directory.
  if (holds && !holds(kIgnoreFileName)) return above;
  const std::string dir(relativeDir);
  const std::string file = (folder_.empty() ? dir : JoinPath(folder_, dir)) + "/" + std::string(kIgnoreFileName);
  auto text = ReadIgnoreFileAt(dirFd, file);
  if (!text) {
    // Told, and left aside: the files above it decide in its directory.
    if (report_) report_(text.error().text());
    return above;
  }
  if (!*text) return above;
  std::vector<Problem> problems;
  auto scope = std::make_shared<const RulesScope>(
      RulesScope{above, dir, std::make_shared<const IgnoreRules>(IgnoreRules::Parse(**text, &problems))});
  if (report_) {
    for (const auto& p : problems) report_(ProblemText(file, p));
  }
  return scope;
}

Decision FolderRules::decide(const RulesScope* scope, std::string_view relativePath, bool isDirectory,
                             const RulesScope** source) const {
  for (const RulesScope* s = scope ? scope : root_.get(); s; s = s->parent.get()) {
    std::string_view below = relativePath;
    if (!s->dir.empty()) {
      // A scope only decides what lies below its directory.
      if (below.size() <= s->dir.size() || below.compare(0, s->dir.size(), s->dir) != 0 || below[s->dir.size()] != '/') {
        // The check for the slash keeps a scope for "a/b" away from "a/bc/x". The directory "a/b"
        // itself is skipped too, as the scopes above decide about it.
        continue;
      }
      // For the scope "a/b" the path "a/b/c/x" becomes "c/x", since patterns are matched relative
      // to their own ignore file.
      below.remove_prefix(s->dir.size() + 1);
    }
    if (s->rules->Empty()) continue;
    Decision d = s->rules->Decide(below, isDirectory);
    if (d.verdict != Decision::Verdict::kNoMatch) {
      // The pointer is borrowed: it lasts only as long as the scope chain, or this object for the
      // root.
      if (source) *source = s;
      return d;
    }
  }
  return Decision{};
}

EntryDecision FolderRules::DecideEntry(const Scope& scope, std::string_view relativePath, std::string_view name,
                                       EntryType type, int dirFd) const {
  EntryDecision d;
  const bool isDirectory = type == EntryType::kDirectory;
  d.rule = decide(static_cast<const RulesScope*>(scope.get()), relativePath, isDirectory, &d.source);
  d.leftOut = d.rule.LeftOut();
  // Looked at last because it costs an open. A rule that keeps the directory does not override its
  // tag.
  if (!d.leftOut && isDirectory && IsTaggedCacheDirectory(dirFd, name)) {
    d.leftOut = true;
    d.cacheDirectory = true;
  }
  return d;
}

bool FolderRules::LeavesOut(const Scope& scope, std::string_view relativePath, std::string_view name, EntryType type,
                            int dirFd) const {
  return DecideEntry(scope, relativePath, name, type, dirFd).leftOut;
}

bool FolderRules::LeavesOutUnlisted(const Scope& scope, std::string_view relativePath, std::string_view name,
                                    EntryType type, int dirFd) const {
  (void)name, (void)dirFd;
  // Rules only, without touching the disk; LeavesOutListed looks for the tag once the directory is
  // open.
  return decide(static_cast<const RulesScope*>(scope.get()), relativePath, type == EntryType::kDirectory, nullptr)
      .LeftOut();
}

bool FolderRules::LeavesOutListed(const Scope& parent, std::string_view relativeDir, int dirFd,
                                  const Holds& holds) const {
  (void)parent, (void)relativeDir;
  if (holds && !holds(kCacheTagName)) return false;
  return HoldsCacheTag(dirFd);
}

bool FolderRules::LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const {
  if (relativePath.empty()) return false;
  // Each directory on the way is opened from the one above it, so no link
  // is followed below the folder and each one's ignore file is its own.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Scope scope = root_;
  for (size_t start = 0;;) {
    // For "a/b/c" the rounds see "a", "a/b" and "a/b/c" as rel, with "a", "b" and "c" as name.
    size_t slash = relativePath.find('/', start);
    std::string_view rel = relativePath.substr(0, slash);
    std::string name(relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start));
    bool last = slash == std::string_view::npos;
    // A change to an ignore file passes whatever the rules beside it say, but a left-out directory
    // above it has already returned true.
    if (last && name == kIgnoreFileName) return false;
    // What is gone now counts as a file: a directory-only pattern then does
    // not hold the change back, and the run finds out.
    bool isDirectory = !last;
    if (last) {
      struct stat st {};
      isDirectory = dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
    }
    const auto* at = static_cast<const RulesScope*>(scope.get());
    // The scope here is that of the directory holding the name; a directory's own ignore file is
    // read only after this decision.
    if (decide(at, rel, isDirectory, nullptr).LeftOut()) return true;
    if (isDirectory && dir && IsTaggedCacheDirectory(dir.get(), name)) return true;
    if (last) return false;
    // If this open fails, dir stays empty for the remaining rounds: the scopes gathered so far
    // still decide, but no tag or further ignore file is looked for.
    UniqueFd child(!dir ? -1 : ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child) scope = EnterDirectory(scope, rel, child.get(), nullptr);
    // Closes the parent's descriptor, so it has to follow the openat above.
    dir = std::move(child);
    start = slash + 1;
  }
}

std::string ProblemText(const std::string& ignoreFilePath, const Problem& problem) {
  return ignoreFilePath + ":" + std::to_string(problem.line) + ": " + problem.reason + ": " + problem.pattern;
}

}  // namespace halvo::ignore
