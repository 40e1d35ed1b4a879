/*
 * Takes an exclusive flock on a file in the config folder and writes the agent's pid into it, so
 * that an agent refused the lock can name the holder.
 */
#include "agent/runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/errno_error.h"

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
  // Opened without truncating, since the pid inside may be a running holder's. O_CLOEXEC keeps
  // programs the agent executes from inheriting the descriptor, and the lock with it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return ErrnoError("open " + path, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    if (err == EWOULDBLOCK) return Error(ReadHolder(fd.get()), Error::Kind::kBusy);
    return ErrnoError("lock " + path, err);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave the end of a longer one behind.
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in the message is missing.
  }
  return InstanceLock(std::move(fd));
}

}  // namespace halvo
