/*
 * Decides whether a folder may receive a restore and then writes files below it so that each
 * appears under its final name only when complete. CheckRestoreTarget and RestoreSubPath judge the
 * input without changing the disk. RestoreTarget::Open then makes and holds the target's
 * descriptor, Begin walks down from it to the file's directory and opens a temporary there, and
 * the caller finishes with Write calls and one Place. Workers share the target's map of open
 * directories, while a PlacedFile belongs to one user and keeps its directory open through a
 * shared pointer.
 */
#include "agent/copy/restore_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/bounded_text.h"
#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/platform/random_bytes.h"

namespace halvo::copy {

namespace {

constexpr const char* kTempPrefix = ".halvo-restore-";

// The path with its links resolved as far as it exists; the rest as given.
std::string ResolvedPath(const std::string& path) {
  // Strips one trailing name at a time until realpath succeeds, then joins the stripped names back
  // on. With /data linked to /mnt/d and no "new" in it, "/data/new/sub" fails twice, rest grows to
  // "new/sub", and the answer is "/mnt/d/new/sub". A target that does not exist yet can thus still
  // be compared with the folder.
  std::string existing = CleanPath(path);
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf) != nullptr) return rest.empty() ? std::string(buf) : JoinPath(buf, rest);
    if (existing == "/" || existing == ".") return CleanPath(path);
    auto slash = existing.rfind('/');
    std::string name = existing.substr(slash + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// Strictly below: equal paths give false. The '/' test after the prefix keeps "/data/photos2" from
// counting as inside "/data/photos"; the root needs its own case because it already ends in that
// slash.
bool Below(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner != "/";
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

Result<bool> EmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ErrnoError("open " + path, errno);
  bool empty = true;
  // Every folder lists "." and "..", so only another name makes it non-empty, and the first such
  // name ends the search.
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// A random part drawn once per process, then a count: unique among the
// agent's own temporaries, and unlikely to meet anyone else's.
std::string TempName() {
  // A function-local static is initialised once even when several workers arrive together. Six
  // bytes become twelve hex digits, 0x3f giving "3f". A name that exists all the same is caught by
  // O_EXCL in Begin.
  static const std::string prefix = [] {
    unsigned char bytes[6] = {};
    (void)platform::RandomBytes(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = kTempPrefix;
    for (unsigned char b : bytes) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    return out + "-";
  }();
  static std::atomic<uint64_t> counter{0};
  return prefix + std::to_string(counter++);
}

}  // namespace

Result<void> CheckRestoreTarget(const std::string& folder, const std::string& target, bool overwrite) {
  if (target.empty() || target[0] != '/') return Error("restore target " + QuotedText(target) + " is not an absolute path");
  const std::string clean = CleanPath(target);
  // Both sides are resolved before they are compared, so a target that reaches the folder through
  // a link is recognised as the same place.
  const std::string realFolder = ResolvedPath(folder);
  const std::string realTarget = ResolvedPath(clean);
  if (realTarget == realFolder && !overwrite) {
    return Error("restore target " + clean + " is the backed-up folder itself: give --overwrite to restore into it");
  }
  // Not subject to `overwrite`, unlike the test for the folder itself.
  if (Below(realTarget, realFolder)) {
    return Error("restore target " + clean + " lies inside the backed-up folder " + CleanPath(folder));
  }
  struct stat st {};
  // lstat looks at the last name itself, so a link to a folder is seen as a link; stat would
  // report the folder behind it.
  if (::lstat(clean.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Error("restore target " + clean + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return Error("restore target " + clean + " is not a folder");
    auto empty = EmptyFolder(clean);
    if (!empty) return empty.error();
    if (!*empty && !overwrite) {
      return Error("restore target " + clean + " is not empty: name an empty or new folder, or give --overwrite");
    }
  } else if (errno != ENOENT) {
    // ENOENT passes, because Open creates a target that does not exist. Any other failure leaves
    // its state unknown and is refused.
    return ErrnoError("restore target " + clean, errno);
  }
  return Ok();
}

Result<std::vector<std::string>> RestoreSubPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return Error("restore path " + QuotedText(path) + " must be relative to the folder");
  }
  std::vector<std::string> segments;
  size_t start = 0;
  // Runs once even for "", whose single empty segment is skipped, so the result is an empty list.
  // "photos//2024/" gives "photos" and "2024".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    // Refused wherever it stands: "a/../b" fails too, although it would end inside the folder.
    if (segment == "..") return Error("restore path " + QuotedText(path) + " leaves the folder");
    if (segment.find('\0') != std::string::npos) return Error("restore path contains a NUL character");
    if (!segment.empty() && segment != ".") segments.push_back(std::move(segment));
    start = end + 1;
  }
  return segments;
}

Result<std::shared_ptr<RestoreTarget>> RestoreTarget::Open(const std::string& path) {
  const std::string clean = CleanPath(path);
  std::error_code ec;
  // An existing folder is no error here, so Open serves both new and present targets.
  std::filesystem::create_directories(clean, ec);
  if (ec) return Error("make restore target " + clean + ": " + ec.message());
  // O_NOFOLLOW covers only the last name of the path; links further up are followed. From here on
  // files are reached through this descriptor, not through the path.
  UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return ErrnoError("open restore target " + clean, errno);
  return std::shared_ptr<RestoreTarget>(new RestoreTarget(clean, std::move(fd)));
}

RestoreTarget::~RestoreTarget() = default;

Result<std::shared_ptr<OpenDir>> RestoreTarget::openDir(const std::vector<std::string>& segments) const {
  std::string key;
  // Distinct lists give distinct keys because Begin has refused names containing '/'. An empty
  // list gives "", the target itself.
  for (const auto& s : segments) key += "/" + s;
  auto kept = dirs_.With([&](auto& dirs) -> std::shared_ptr<OpenDir> {
    auto it = dirs.find(key);
    return it == dirs.end() ? nullptr : it->second;
  });
  if (kept) return kept;
  std::string shown = path_;
  // A duplicate, so that the walk can close each directory as it moves on without closing fd_.
  UniqueFd dir(::dup(fd_.get()));
  if (!dir) return ErrnoError("open " + shown, errno);
  for (const auto& segment : segments) {
    shown += "/" + segment;
    // EEXIST is accepted whatever has that name, since another worker may just have made it; the
    // openat below tells a folder from a link or a file.
    if (::mkdirat(dir.get(), segment.c_str(), 0755) != 0 && errno != EEXIST) {
      return ErrnoError("make folder " + shown, errno);
    }
    // O_NOFOLLOW: a link put in the way (by the copy or by anyone) is not
    // gone through, so nothing lands outside the target.
    UniqueFd next(::openat(dir.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) return Error("refused to restore through " + shown + ": not a folder (a link or a file)");
      return ErrnoError("open " + shown, err);
    }
    dir = std::move(next);
  }
  auto opened = std::make_shared<OpenDir>(std::move(dir));
  dirs_.With([&](auto& dirs) {
    // Clearing drops only the map's references: a PlacedFile still using a directory keeps it
    // open. If another worker added the same key meanwhile, emplace keeps that entry and this
    // caller uses its own descriptor for the same directory.
    if (dirs.size() >= kKeptDirs) dirs.clear();
    dirs.emplace(key, opened);
  });
  return opened;
}

Result<std::unique_ptr<PlacedFile>> RestoreTarget::Begin(const std::vector<std::string>& segments) const {
  if (segments.empty()) return Error("no file name to restore");
  // Checks all names before openDir makes the first directory, so a refused path leaves nothing
  // behind.
  for (const auto& s : segments) {
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\0') != std::string::npos) {
      return Error("refused to restore " + QuotedText(s) + ": not a name within the target");
    }
  }
  auto dir = openDir(std::vector<std::string>(segments.begin(), segments.end() - 1));
  if (!dir) return dir.error();
  std::string shown = path_;
  for (const auto& s : segments) shown += "/" + s;
  const std::string& name = segments.back();
  // TempName counts on with each call, so a retry after EEXIST tries a new name. Other errors
  // would not change with the name and end the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = TempName();
    UniqueFd fd(::openat((*dir)->fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd) return std::unique_ptr<PlacedFile>(new PlacedFile(*dir, std::move(fd), std::move(temp), name, shown));
    if (errno != EEXIST) return ErrnoError("create a temporary beside " + shown, errno);
  }
  return Error("create a temporary beside " + shown + ": every name tried exists");
}

PlacedFile::~PlacedFile() {
  fd_.reset();
  // Also covers a failed Write or Place, since placed_ is set only after the rename succeeded.
  if (!placed_) ::unlinkat(dir_->fd.get(), temp_.c_str(), 0);
}

Result<void> PlacedFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path_, errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> PlacedFile::Place(std::optional<int64_t> mtimeNs, const std::string& suffix) {
  // Set after the last Write, which would itself move the modification time, and before Close,
  // because futimens needs the descriptor.
  if (mtimeNs) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = static_cast<time_t>(*mtimeNs / 1000000000);
    times[1].tv_nsec = static_cast<long>(*mtimeNs % 1000000000);
    // Division truncates toward zero, but tv_nsec must not be negative. For -1500000000 the parts
    // are -1 s and -500000000 ns, which become -2 s and 500000000 ns, the same moment.
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    if (::futimens(fd_.get(), times) != 0) return ErrnoError("set the time of " + path_, errno);
  }
  // Some file systems report a failed write only at close, so the rename waits for this result.
  if (fd_.Close() != 0) return ErrnoError("write " + path_, errno);
  const std::string final = name_ + suffix;
  // A folder of that name stays: rename refuses to replace it. A link of
  // that name is itself replaced, never followed.
  if (::renameat(dir_->fd.get(), temp_.c_str(), dir_->fd.get(), final.c_str()) != 0) {
    return ErrnoError("rename into place " + path_ + suffix, errno);
  }
  placed_ = true;
  return Ok();
}

}  // namespace halvo::copy
