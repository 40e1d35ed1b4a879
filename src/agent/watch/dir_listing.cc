#include "agent/watch/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/errno_error.h"
#include "common/platform/dir_read.h"
#include "common/platform/stat_times.h"
#include "common/unique_fd.h"

namespace halvo::watch {

namespace {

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

// Opens `dir` for listing (a link to a directory is followed, as opendir
// does), without the stream opendir allocates and the status it takes.
Result<UniqueFd> OpenForListing(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return OpenError(errno);
  return fd;
}

// Calls `f(name, type)` for each entry but "." and ".."; a read error is
// returned.
template <typename F>
Result<void> ForEachEntry(int fd, F f) {
  return platform::ReadDirectory(fd, [&](std::string_view name, platform::ListedType type) {
    if (name == "." || name == "..") return;
    f(name, type);
  });
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/etc" the cut below would leave an empty string.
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
  auto opened = OpenForListing(dir);
  if (!opened) return opened.error();
  const int fd = opened->get();
  if (stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoError(errno);
    *stamp = StampFrom(st);
  }
  std::vector<std::string> names;
  auto read = ForEachEntry(fd, [&](std::string_view name, platform::ListedType type) {
    if (type == platform::ListedType::kDirectory) {
      names.emplace_back(name);
      return;
    }
    if (type != platform::ListedType::kUnknown) return;
    // Some file systems do not tell the type in the listing.
    struct stat st {};
    const std::string named(name);
    if (::fstatat(fd, named.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) names.push_back(named);
  });
  if (!read) return read.error();
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(JoinPath(dir, name));
  return paths;
}

Result<std::vector<EntryStat>> ListEntries(const std::string& dir) {
  auto opened = OpenForListing(dir);
  if (!opened) return opened.error();
  const int fd = opened->get();
  std::vector<EntryStat> entries;
  auto read = ForEachEntry(fd, [&](std::string_view name, platform::ListedType) {
    struct stat st {};
    std::string named(name);
    if (::fstatat(fd, named.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    entries.push_back(EntryStat{std::move(named), S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_ino),
                                static_cast<int64_t>(st.st_size), platform::ModifiedNs(st), platform::ChangedNs(st)});
  });
  if (!read) return read.error();
  std::sort(entries.begin(), entries.end(), [](const EntryStat& a, const EntryStat& b) { return a.name < b.name; });
  return entries;
}

}  // namespace halvo::watch
