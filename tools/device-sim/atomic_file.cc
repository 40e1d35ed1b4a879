/*
 * Replaces a file by filling a temporary sibling, syncing it and renaming it over the target, and
 * reads files back whole. Failures come back as errors that carry the system's message for errno.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvo::device_sim {

namespace {

Error SysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<void> WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
  // Same directory as the target, because rename cannot cross file systems. mkstemp overwrites the
  // X's in place, so later messages show the real name.
  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return SysError("create " + temp);
  // The Error argument is built before this runs, so close and unlink cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("write " + temp));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Must precede the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(SysError("sync " + temp));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return SysError("close " + temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename " + temp);
    ::unlink(temp.c_str());
    return e;
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Error("open " + path.string() + ": " + std::strerror(ENOENT), Error::Kind::kNotFound);
    return SysError("open " + path.string());
  }
  std::ostringstream out;
  // An empty file sets failbit on `out`, not on `in`, so it yields an empty string and no error.
  out << in.rdbuf();
  if (in.bad()) return SysError("read " + path.string());
  return out.str();
}

}  // namespace halvo::device_sim
