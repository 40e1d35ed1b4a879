// halvo-client-backup: keeps chosen folders backed up to the device.
#include <exception>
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
  halvo::parseArgs(argc, argv);
  const std::string& folder = halvo::AgentSettings().ConfigFolder;
  auto lock = halvo::InstanceLock::Acquire(folder);
  if (!lock && lock.error().Is(halvo::Error::Kind::kBusy)) {
    long long pid = 0;
    try {
      pid = std::stoll(lock.error().text());
    } catch (const std::exception&) {
      // The other agent has not written its pid yet.
    }
    halvo::Log().Fatal("Could not lock config folder %s: another halvo-client-backup is running (pid %d)", folder, pid);
  }
  // A folder the agent cannot write to is still served (saves then fail
  // with their own error), so only another agent stops the start.
  if (!lock) halvo::Log().Error("Could not lock config folder %s: %s", folder, lock.error().text());
  halvo::RunAgent(halvo::AgentSettings());
}
