#include "common/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/clean_path.h"

namespace halvo {

namespace {

Error ErrnoError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

EntryType TypeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kDirectory;
  if (S_ISREG(mode)) return EntryType::kRegular;
  if (S_ISLNK(mode)) return EntryType::kSymlink;
  return EntryType::kOther;
}

Result<EntryType> TypeOf(const std::string& path, unsigned char dtype) {
  switch (dtype) {
    case DT_DIR: return EntryType::kDirectory;
    case DT_REG: return EntryType::kRegular;
    case DT_LNK: return EntryType::kSymlink;
    case DT_UNKNOWN: break;
    default: return EntryType::kOther;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  return TypeFromMode(st.st_mode);
}

std::string ChildPath(const std::string& cleanDir, const std::string& name) {
  if (cleanDir == ".") return name;
  if (cleanDir == "/") return "/" + name;
  return cleanDir + "/" + name;
}

std::string BaseName(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

WalkStep Unreadable(std::string path, Error error) {
  WalkStep step;
  step.kind = WalkStep::Kind::kUnreadable;
  step.path = std::move(path);
  step.error = std::move(error);
  return step;
}

WalkStep EntryStep(DirEntry entry) {
  WalkStep step;
  step.kind = WalkStep::Kind::kEntry;
  step.entry = std::move(entry);
  return step;
}

}  // namespace

// Reads every name of `shown` except "." and "..", sorted by bytes, into a new
// frame. On a read error the names read so far are kept and the error returned.
std::optional<Error> TreeWalker::Enter(const std::string& shown, std::string clean) {
  Frame frame{std::move(clean), {}, 0};
  std::optional<Error> failure;
  DIR* d = ::opendir(shown.c_str());
  if (d == nullptr) return ErrnoError("open", shown, errno);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failure = ErrnoError("readdir", shown, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    frame.entries.push_back(Listed{e->d_name, e->d_type});
  }
  ::closedir(d);
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(frame.entries.begin(), frame.entries.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  stack_.push_back(std::move(frame));
  return failure;
}

Result<WalkStep> TreeWalker::Start() {
  started_ = true;
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0) {
    over_ = true;
    return Unreadable(root_, ErrnoError("lstat", root_, errno));
  }
  DirEntry top{BaseName(root_), root_, TypeFromMode(st.st_mode)};
  if (top.type == EntryType::kDirectory) descendInto_ = root_;
  return EntryStep(std::move(top));
}

Result<WalkStep> TreeWalker::Next() {
  if (!started_) return Start();
  if (over_) return WalkStep{};
  if (descendInto_) {
    std::string dir;
    dir.swap(*descendInto_);
    descendInto_.reset();
    std::string clean = dir == root_ ? CleanPath(dir) : dir;  // paths below the root are clean already
    if (auto failure = Enter(dir, std::move(clean))) return Unreadable(std::move(dir), std::move(*failure));
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next == frame.entries.size()) {
      stack_.pop_back();
      continue;
    }
    Listed& listed = frame.entries[frame.next++];
    DirEntry entry;
    entry.path = ChildPath(frame.dir, listed.name);
    auto type = TypeOf(entry.path, listed.dtype);
    if (!type) {
      over_ = true;
      return type.error();
    }
    entry.type = *type;
    entry.name = std::move(listed.name);
    if (entry.type == EntryType::kDirectory) descendInto_ = entry.path;
    return EntryStep(std::move(entry));
  }
  over_ = true;
  return WalkStep{};
}

}  // namespace halvo
