// Runs code without the file-access privileges of root, so permission checks
// apply to it even when the tests run as root.
//
// Linux keeps a file-system user id per thread: a fresh thread that sets it
// to an ordinary user loses the capabilities that bypass file permissions,
// while the rest of the test process keeps them. Threads it starts inherit
// that id.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace halvo::testing {

constexpr uid_t kNobody = 65534;

// Runs `fn` on its own thread with file permissions enforced and waits for
// it. False (and `fn` not run) when the id cannot be changed.
inline bool RunWithoutFilePrivileges(const std::function<void()>& fn) {
  bool ran = false;
  std::thread([&] {
    if (::geteuid() == 0) {
      ::setfsgid(kNobody);
      ::setfsuid(kNobody);
      // setfsuid reports the previous id, so ask again to see whether it took.
      if (static_cast<uid_t>(::setfsuid(kNobody)) != kNobody) return;
    }
    fn();
    ran = true;
  }).join();
  return ran;
}

}  // namespace halvo::testing
