// `device`: the commands about the storage device.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_tree.h"

namespace halvo::cli {

// Adds `device` with its `auth` command.
void AddDeviceCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group);

}  // namespace halvo::cli
