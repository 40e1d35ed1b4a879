// One agent per config folder: an exclusive lock on "agent.lock" in the
// folder, held for the life of the process. Two agents on one folder would
// both run, and the second's saves would drop the first's folders.
//
// The lock is the system's (flock), so it goes with the process however the
// process ends; the file stays, holding the pid of the last agent that took it.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace halvo {

class InstanceLock {
 public:
  // Takes the lock without waiting. An agent that holds it already gives an
  // error of kind kBusy whose text is that agent's pid; any other
  // failure (a folder that cannot be written) is an ordinary error.
  static Result<InstanceLock> Acquire(const std::string& configFolder);

  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The lock file's name in the config folder.
inline constexpr const char* kInstanceLockFile = "agent.lock";

}  // namespace halvo
