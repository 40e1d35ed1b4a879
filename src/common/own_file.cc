#include "common/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace halvo {

namespace {

Result<std::string> readOpened(int fd, const std::string& shownPath, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + shownPath, errno);
  if (!S_ISREG(st.st_mode)) return Error(shownPath + " is not a regular file");
  const Error tooLarge(fmt::format("{} is larger than {} bytes", shownPath, maxBytes));
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge;
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + shownPath, errno);
    }
    if (n == 0) return text;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(n) > maxBytes) return tooLarge;
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readAndClose(UniqueFd fd, int openErrno, const std::string& shownPath, size_t maxBytes) {
  if (!fd) {
    return ErrnoError("open " + shownPath, openErrno,
                      openErrno == ENOENT ? Error::Kind::kNotFound : Error::Kind::kGeneric);
  }
  return readOpened(fd.get(), shownPath, maxBytes);
}

constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

Result<std::string> ReadOwnFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), kFlags));
  return readAndClose(std::move(fd), errno, path, maxBytes);
}

Result<std::string> ReadOwnFileAt(int dirFd, const std::string& name, const std::string& shownPath, size_t maxBytes) {
  UniqueFd fd(::openat(dirFd, name.c_str(), kFlags));
  return readAndClose(std::move(fd), errno, shownPath, maxBytes);
}

}  // namespace halvo
