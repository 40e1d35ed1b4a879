/*
 * Writes go to a temporary sibling first, and the order carries the guarantee: content synced,
 * descriptor closed, name moved into place, folder synced. Both write overloads share that path,
 * the text one acting as a producer of a single piece. Reads collect the file in chunks until end
 * of file.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace halvo {

namespace {

// False with errno set when a write fails.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take only part: of 10 bytes with n = 4, the last 6 go into the next round.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Without this the rename itself may be lost in a power cut.
void SyncFolderOf(const std::filesystem::path& path) {
  std::string dir = path.parent_path().string();
  // A bare file name has an empty parent path, which means the current folder.
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)::fsync(folder.get());
}

// link() never replaces an existing file, so a file that appeared meanwhile
// (made by a concurrent writer) wins.
Result<void> MoveIntoPlace(const std::string& temp, const std::string& target, IfFileExists ifExists) {
  if (ifExists == IfFileExists::kKeep) {
    // EEXIST counts as success. After a successful link both names share one file, so removing the
    // temporary name leaves the target intact.
    if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) return ErrnoError("link " + temp + " " + target, errno);
    ::unlink(temp.c_str());
    return Ok();
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return ErrnoError("rename " + temp + " " + target, errno);
  return Ok();
}

}  // namespace

Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view content, IfFileExists ifExists) {
  return WriteFileAtomically(
      path, [content](const ContentSink& put) { put(content); }, ifExists);
}

Result<void> WriteFileAtomically(const std::filesystem::path& path, const std::function<void(const ContentSink&)>& produce,
                                 IfFileExists ifExists) {
  const std::string target = path.string();
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file type bits: 0100644 becomes 0644. If stat fails, 0600 stays.
  if (ifExists == IfFileExists::kReplace && ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string temp = target + ".tmp-XXXXXX";
  // mkstemp fills in the X's in place, so `temp` holds the real name from here on.
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd) return ErrnoError("create temporary file for " + target, errno);
  // The Error argument is built before this runs, so closing and unlinking cannot disturb the
  // errno it reports.
  auto fail = [&](const Error& e) {
    fd.reset();
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod " + temp, errno));
  int writeErr = 0;
  produce([&](std::string_view piece) {
    // The first errno is kept, since `produce` may go on calling after a failure.
    if (writeErr == 0 && !WriteAll(fd.get(), piece)) writeErr = errno;
  });
  if (writeErr != 0) return fail(ErrnoError("write " + temp, writeErr));
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync " + temp, errno));
  if (fd.Close() != 0) {
    Error e = ErrnoError("close " + temp, errno);
    ::unlink(temp.c_str());
    return e;
  }
  if (auto moved = MoveIntoPlace(temp, target, ifExists); !moved) {
    ::unlink(temp.c_str());
    return moved.error();
  }
  SyncFolderOf(path);
  return Ok();
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved first, as building the message may change errno.
    int err = errno;
    Error e = ErrnoError("open " + path.string(), err);
    return err == ENOENT ? Error(e.text(), Error::Kind::kNotFound) : e;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path.string(), errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace halvo
