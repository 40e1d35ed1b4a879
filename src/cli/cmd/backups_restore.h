// `backups restore`: the device's copy of a folder (or of a part of it)
// brought back into a target folder, by the agent.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/interrupt_watch.h"
#include "cli/cmd/output_format.h"

namespace halvo::cli {

struct BackupsRestoreFlags {
  std::string ClientFolderPath;
  std::string To;
  std::string Path;
  bool Overwrite = false;
  OutputFlag Output;
};

void AddBackupsRestoreCommand(CommandTree& tree, CLI::App& backupsCmd);

// `exitStatus`: 0 when every file was restored as sent, 1 otherwise, 130
// when stopped by Ctrl-C.
Result<void> RunBackupsRestore(CommandEnv& env, const BackupsRestoreFlags& flags, const InterruptWatch& interrupt,
                              int& exitStatus);

}  // namespace halvo::cli
