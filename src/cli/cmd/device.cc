/*
 * Hangs `auth` below a `device` group command, which is listed in help under the caller's group
 * heading.
 */
#include "cli/cmd/device.h"

#include "cli/cmd/device_auth.h"

namespace halvo::cli {

void AddDeviceCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group) {
  CLI::App* deviceCmd = tree.AddGroupCommand(rootCmd, "device", "all commands related to device");
  deviceCmd->group(group);
  AddDeviceAuthCommand(tree, *deviceCmd);
}

}  // namespace halvo::cli
