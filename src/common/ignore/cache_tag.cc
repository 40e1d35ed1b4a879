#include "common/ignore/cache_tag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"

namespace halvo::ignore {

namespace {

// Whether the file `path` below `dirFd` is a regular file that starts with
// the signature.
bool SignedTagAt(int dirFd, const char* path) {
  // O_NONBLOCK: a pipe of that name must not hold the walk.
  UniqueFd fd(::openat(dirFd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  char buffer[kCacheTagSignature.size()];
  size_t got = 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof buffer) {
      ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  return got == sizeof buffer && std::string_view(buffer, got) == kCacheTagSignature;
}

}  // namespace

bool IsTaggedCacheDirectory(int dirFd, std::string_view name) {
  std::string tag(name);
  tag += '/';
  tag += kCacheTagName;
  return SignedTagAt(dirFd, tag.c_str());
}

bool HoldsCacheTag(int dirFd) { return SignedTagAt(dirFd, std::string(kCacheTagName).c_str()); }

}  // namespace halvo::ignore
