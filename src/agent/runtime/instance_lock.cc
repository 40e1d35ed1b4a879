/*
 * Guards a config folder with a non-blocking flock on a file inside it. Acquire writes its own pid
 * only after it has the lock; when another process holds it, ReadHolder fetches that one's pid for
 * the error. The returned object owns the descriptor, and closing it gives up the lock.
 */
#include "agent/runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace halvo {

namespace {

std::string ReadHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown" : text;
}

}  // namespace

Result<InstanceLock> InstanceLock::Acquire(const std::string& configFolder) {
  const std::string path = (std::filesystem::path(configFolder) / kInstanceLockFile).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved at once because close may overwrite errno.
    int err = errno;
    if (err == EWOULDBLOCK) {
      std::string holder = ReadHolder(fd);
      ::close(fd);
      return Error(holder, Error::Kind::kBusy);
    }
    ::close(fd);
    return Error("lock " + path + ": " + std::strerror(err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters: "99\n" written over "12345\n" would otherwise leave "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in the message is missing.
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace halvo
