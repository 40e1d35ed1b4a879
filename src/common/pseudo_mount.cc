/*
 * Finds a mount point by comparing device numbers, then opens it to ask its kind; a failure at any
 * step gives nothing.
 */
#include "common/pseudo_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform/file_system_kind.h"
#include "common/unique_fd.h"

namespace halvo {

std::optional<std::string> PseudoFileSystemMountedAt(int dirFd, std::string_view name) {
  // The system calls need a terminated string, which a string_view does not promise.
  const std::string entry(name);
  struct stat parent {}, self {};
  if (::fstat(dirFd, &parent) != 0 || ::fstatat(dirFd, entry.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(self.st_mode) || self.st_dev == parent.st_dev) return std::nullopt;
  // The entry may have been replaced since the status call; these flags make the open fail on a
  // link or a plain file.
  UniqueFd fd(::openat(dirFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return platform::PseudoFileSystemOf(fd.get());
}

std::string PseudoFileSystemText(const std::string& type) {
  if (type == "pseudo") return "a pseudo file system";
  return "the " + type + " file system";
}

}  // namespace halvo
