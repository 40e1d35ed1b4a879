// `backups stop`: removes a folder backup from the agent's configuration.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"

namespace halvo::cli {

struct BackupsStopFlags {
  std::string ClientFolderPath;
};

void AddBackupsStopCommand(CommandTree& tree, CLI::App& backupsCmd);

Result<void> RunBackupsStop(CommandEnv& env, const BackupsStopFlags& flags);

}  // namespace halvo::cli
