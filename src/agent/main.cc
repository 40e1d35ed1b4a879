// halvo-client-backup: keeps chosen folders backed up to the device.
#include <exception>
#include <optional>
#include <string>

#include "agent/runtime/instance_lock.h"
#include "agent/runtime/parse_args.h"
#include "agent/runtime/settings.h"
#include "agent/startup/startup.h"
#include "common/logger.h"
#include "common/release_memory.h"

int main(int argc, char** argv) {
  halvo::ShareFewAllocatorArenas();
  halvo::KeepAllocatorThresholdsFixed();
  // Taken before the log files are rotated or opened: an agent turned away
  // by the running one says so on standard error and touches nothing of it.
  std::optional<halvo::Result<halvo::InstanceLock>> lock;
  halvo::parseArgs(argc, argv, [&lock](const std::string& folder) {
    lock.emplace(halvo::InstanceLock::Acquire(folder));
    if (!*lock && lock->error().Is(halvo::Error::Kind::kBusy)) {
      long long pid = 0;
      try {
        pid = std::stoll(lock->error().text());
      } catch (const std::exception&) {
        // The other agent has not written its pid yet.
      }
      halvo::Log().Fatal("Could not lock config folder %s: another halvo-client-backup is running (pid %d)", folder,
                         pid);
    }
  });
  // A folder the agent cannot write to is still served (saves then fail
  // with their own error), so only another agent stops the start.
  if (lock && !*lock) {
    halvo::Log().Error("Could not lock config folder %s: %s", halvo::AgentSettings().ConfigFolder, lock->error().text());
  }
  halvo::RunAgent(halvo::AgentSettings());
}
