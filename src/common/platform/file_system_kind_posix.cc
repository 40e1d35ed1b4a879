#include <sys/statvfs.h>

#include "common/platform/file_system_kind.h"

namespace halvo::platform {

// POSIX names no file-system types. The kernel's own file systems have
// neither blocks nor a count of files to report, which a file system that
// stores files always has; the type name stays unknown.
std::optional<std::string> PseudoFileSystemOf(int dirFd) {
  struct statvfs fs {};
  if (::fstatvfs(dirFd, &fs) != 0) return std::nullopt;
  if (fs.f_blocks == 0 && fs.f_files == 0) return std::string("pseudo");
  return std::nullopt;
}

}  // namespace halvo::platform
