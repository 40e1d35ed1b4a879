#include "common/ignore/folder_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/clean_path.h"
#include "common/ignore/cache_tag.h"
#include "common/own_file.h"
#include "common/tree_walk.h"

namespace halvo::ignore {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FolderRules::FolderRules(std::optional<std::string> text, std::vector<Problem>* problems)
    : text_(std::move(text)), rules_(text_ ? IgnoreRules::Parse(*text_, problems) : IgnoreRules()) {}

std::shared_ptr<const FolderRules> FolderRules::Unusable(std::string error) {
  auto rules = std::make_shared<FolderRules>(std::nullopt);
  rules->fileError_ = std::move(error);
  return rules;
}

Result<std::optional<std::string>> FolderRules::ReadIgnoreFile(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::optional<std::string>();
  const std::string name(kIgnoreFileName);
  auto text = ReadOwnFileAt(dir.get(), name, JoinPath(CleanPath(folder), name), kMaxIgnoreFileBytes);
  if (!text) {
    if (text.error().Is(Error::Kind::kNotFound)) return std::optional<std::string>();
    return text.error().Wrap("the ignore file cannot be used");
  }
  return std::optional<std::string>(std::move(*text));
}

std::shared_ptr<const FolderRules> FolderRules::Load(const std::string& folder, std::vector<Problem>* problems) {
  auto file = ReadIgnoreFile(folder);
  if (!file) return Unusable(file.error().text());
  return std::make_shared<const FolderRules>(std::move(*file), problems);
}

EntryDecision FolderRules::DecideEntry(std::string_view relativePath, std::string_view name, EntryType type,
                                       int dirFd) const {
  EntryDecision d;
  const bool isDirectory = type == EntryType::kDirectory;
  d.rule = rules_.Decide(relativePath, isDirectory);
  d.leftOut = d.rule.LeftOut();
  if (!d.leftOut && isDirectory && IsTaggedCacheDirectory(dirFd, name)) {
    d.leftOut = true;
    d.cacheDirectory = true;
  }
  return d;
}

bool FolderRules::LeavesOut(std::string_view relativePath, std::string_view name, EntryType type, int dirFd) const {
  return DecideEntry(relativePath, name, type, dirFd).leftOut;
}

bool FolderRules::LeavesOutChangedPath(const std::string& folder, std::string_view relativePath) const {
  if (relativePath.empty() || relativePath == kIgnoreFileName) return false;
  std::string path = folder;
  for (size_t start = 0;;) {
    size_t slash = relativePath.find('/', start);
    std::string_view rel = relativePath.substr(0, slash);
    std::string_view name = relativePath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    bool last = slash == std::string_view::npos;
    // What is gone now counts as a file: a directory-only pattern then does
    // not hold the change back, and the run finds out.
    bool isDirectory = !last;
    if (last) {
      struct stat st {};
      isDirectory = ::lstat((path + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    Decision rule = rules_.Decide(rel, isDirectory);
    if (rule.LeftOut()) return true;
    if (isDirectory && IsTaggedCacheDirectory(AT_FDCWD, path + "/" + std::string(name))) return true;
    if (last) return false;
    path += '/';
    path += name;
    start = slash + 1;
  }
}

std::string ProblemText(const std::string& ignoreFilePath, const Problem& problem) {
  return ignoreFilePath + ":" + std::to_string(problem.line) + ": " + problem.reason + ": " + problem.pattern;
}

}  // namespace halvo::ignore
