/*
 * Compares the type name that fstatfs reports for the open directory with a short list; a failed
 * call and an unlisted name both give nothing.
 */
#include <sys/mount.h>
#include <sys/param.h>

#include <cstring>

#include "common/platform/file_system_kind.h"

namespace halvo::platform {

std::optional<std::string> PseudoFileSystemOf(int dirFd) {
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0) return std::nullopt;
  for (const char* name : {"devfs", "fdesc", "procfs", "kernfs"}) {
    if (std::strcmp(fs.f_fstypename, name) == 0) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace halvo::platform
