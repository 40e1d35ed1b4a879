// One of the kernel's own file systems mounted on a directory of a test's
// folder, for tests of walks that must not enter it. Mounting needs root
// (or a mount namespace of one's own); a test skips itself without it.
// The mount is detached when the handle goes, before the folder is removed:
// declare it after the folder's TempDir.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvo::testing {

class ScopedMount {
 public:
  // Mounts a fresh file system of `type` ("proc", "sysfs") on the existing
  // directory `where`; Mounted() tells whether it worked, Why() why not.
  ScopedMount(const std::string& type, const std::string& where) : where_(where) {
    if (::mount(type.c_str(), where.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace halvo::testing
