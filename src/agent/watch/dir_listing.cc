#include "agent/watch/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errno_error.h"
#include "common/platform/stat_times.h"

namespace halvo::watch {

namespace {

bool IsDotOrDotDot(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// The system's text, with kNotFound where the directory is gone.
Error OpenError(int err) {
  return ErrnoError(err, err == ENOENT || err == ENOTDIR ? Error::Kind::kNotFound : Error::Kind::kGeneric);
}

// File systems keep times as coarse as a clock tick, or even 2 s; a change
// time this close to the present could be shared by a later change.
constexpr int64_t kUntrustedWithinNs = 3'000'000'000;

DirStamp StampFrom(const struct stat& st) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  DirStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.ctimeNs = platform::ChangedNs(st);
  stamp.trusted = stamp.ctimeNs + kUntrustedWithinNs < platform::Nanoseconds(now);
  return stamp;
}

// Closes the directory stream on every way out.
class DirStream {
 public:
  explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())), err_(dir_ ? 0 : errno) {}
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  DIR* get() const { return dir_; }
  int openError() const { return err_; }

 private:
  DIR* dir_;
  int err_;
};

// Calls `f(name, d_type)` for each entry but "." and ".."; a read error is
// returned.
template <typename F>
Result<void> ForEachEntry(DirStream& stream, F f) {
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(stream.get());
    if (!e) {
      if (errno != 0) return ErrnoError(errno);
      return Ok();
    }
    if (!IsDotOrDotDot(e->d_name)) f(e->d_name, e->d_type);
  }
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<DirStamp> StampOf(const std::string& dir, bool followLink) {
  struct stat st {};
  if ((followLink ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0) return OpenError(errno);
  if (!S_ISDIR(st.st_mode)) return OpenError(ENOTDIR);
  return StampFrom(st);
}

Result<std::vector<std::string>> ListSubdirectories(const std::string& dir, DirStamp* stamp) {
  DirStream stream(dir);
  if (!stream.get()) return OpenError(stream.openError());
  if (stamp) {
    struct stat st {};
    if (::fstat(::dirfd(stream.get()), &st) != 0) return ErrnoError(errno);
    *stamp = StampFrom(st);
  }
  std::vector<std::string> names;
  auto read = ForEachEntry(stream, [&](const char* name, unsigned char type) {
    if (type == DT_DIR) {
      names.emplace_back(name);
      return;
    }
    if (type != DT_UNKNOWN) return;
    // Some file systems do not tell the type in the listing.
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      names.emplace_back(name);
    }
  });
  if (!read) return read.error();
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(JoinPath(dir, name));
  return paths;
}

Result<std::vector<EntryStat>> ListEntries(const std::string& dir) {
  DirStream stream(dir);
  if (!stream.get()) return OpenError(stream.openError());
  std::vector<EntryStat> entries;
  int fd = ::dirfd(stream.get());
  auto read = ForEachEntry(stream, [&](const char* name, unsigned char) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    entries.push_back(EntryStat{name, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size), platform::ModifiedNs(st), platform::ChangedNs(st)});
  });
  if (!read) return read.error();
  std::sort(entries.begin(), entries.end(), [](const EntryStat& a, const EntryStat& b) { return a.name < b.name; });
  return entries;
}

}  // namespace halvo::watch
