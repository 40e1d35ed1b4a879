#include "common/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/clean_path.h"

namespace halvo {

namespace {

struct Listed {
  std::string name;
  unsigned char dtype;
};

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

// Reads every name of `dir` except "." and "..", sorted by bytes. On a read
// error the names read so far are kept and the error is returned beside them.
std::vector<Listed> ReadSorted(const std::string& dir, std::optional<Error>& failure) {
  std::vector<Listed> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    failure = ErrnoError("open", dir, errno);
    return names;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failure = ErrnoError("readdir", dir, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.push_back(Listed{e->d_name, e->d_type});
  }
  ::closedir(d);
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  std::sort(names.begin(), names.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return names;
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

// One directory being walked: its clean path and the entries not yet visited.
struct Frame {
  std::string dir;
  std::vector<Listed> entries;
  size_t next = 0;
};

}  // namespace

Result<void> WalkTree(const std::string& root, const TreeVisitor& visitor) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return visitor.unreadable(root, ErrnoError("lstat", root, errno));
  DirEntry top{BaseName(root), root, TypeFromMode(st.st_mode)};
  if (auto r = visitor.visit(top); !r) return r;
  if (top.type != EntryType::kDirectory) return Ok();

  std::vector<Frame> stack;
  auto enter = [&](const std::string& shown, std::string clean) -> Result<void> {
    std::optional<Error> failure;
    Frame frame{std::move(clean), ReadSorted(shown, failure)};
    if (failure) {
      if (auto r = visitor.unreadable(shown, *failure); !r) return r;
    }
    stack.push_back(std::move(frame));
    return Ok();
  };
  if (auto r = enter(root, CleanPath(root)); !r) return r;

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    Listed& listed = frame.entries[frame.next++];
    DirEntry entry;
    entry.path = ChildPath(frame.dir, listed.name);
    auto type = TypeOf(entry.path, listed.dtype);
    if (!type) return type.error();
    entry.type = *type;
    entry.name = std::move(listed.name);
    if (auto r = visitor.visit(entry); !r) return r;
    // `frame` may dangle once enter() grows the stack; nothing uses it after.
    if (entry.type == EntryType::kDirectory) {
      if (auto r = enter(entry.path, entry.path); !r) return r;
    }
  }
  return Ok();
}

}  // namespace halvo
