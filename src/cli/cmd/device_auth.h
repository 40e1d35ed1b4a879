// `device auth`: hands the agent a new access token for the device.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"

namespace halvo::cli {

struct DeviceAuthFlags {
  std::string AccessToken;
};

void AddDeviceAuthCommand(CommandTree& tree, CLI::App& deviceCmd);

Result<void> RunDeviceAuth(CommandEnv& env, const DeviceAuthFlags& flags);

}  // namespace halvo::cli
