/*
 * Decides what a folder leaves out by combining its parsed ignore file with a check for cache
 * tags. ReadIgnoreFile supplies the text, the constructor parses it, and DecideEntry asks the
 * patterns before it looks on disk for a tag. DecideEntry judges a single entry, whereas
 * LeavesOutChangedPath gets a whole path and checks each directory on the way down itself.
 */
#include "common/ignore/folder_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ignore/cache_tag.h"
#include "common/tree_walk.h"

namespace halvo::ignore {

namespace {

// Closes the descriptor on every return path and ignores the negative value of a failed open. A
// copy would close the same number twice, so copying is deleted.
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

std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// Parses text_, not the moved-from parameter; this relies on text_ being declared before rules_.
FolderRules::FolderRules(std::optional<std::string> text, std::vector<Problem>* problems)
    : text_(std::move(text)), rules_(text_ ? IgnoreRules::Parse(*text_, problems) : IgnoreRules()) {}

std::optional<std::string> FolderRules::ReadIgnoreFile(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // Opening relative to dir ties the file to the directory just opened, even if the path is
  // replaced meanwhile. O_NONBLOCK keeps a pipe of that name from blocking the open.
  Fd file(::openat(dir.get(), std::string(kIgnoreFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ReadAll(file.get());
}

std::shared_ptr<const FolderRules> FolderRules::Load(const std::string& folder, std::vector<Problem>* problems) {
  return std::make_shared<const FolderRules>(ReadIgnoreFile(folder), problems);
}

EntryDecision FolderRules::DecideEntry(std::string_view relativePath, std::string_view name, EntryType type,
                                       int dirFd) const {
  EntryDecision d;
  const bool isDirectory = type == EntryType::kDirectory;
  d.rule = rules_.Decide(relativePath, isDirectory);
  d.leftOut = d.rule.LeftOut();
  // d.rule keeps the patterns' answer here, so cacheDirectory is what tells a tag from a pattern.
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
    // For "a/b/c" the rounds see rel "a", "a/b", "a/b/c" and name "a", "b", "c", while path grows
    // from folder to folder/a/b.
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
    // The first ancestor left out settles the answer, so a pattern that would keep something
    // deeper is not asked.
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
