// `backups list`: the listing of every configured folder backup.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/output_format.h"

namespace halvo::cli {

struct BackupsListFlags {
  bool Full = true;
  OutputFlag Output;
};

void AddBackupsListCommand(CommandTree& tree, CLI::App& backupsCmd);

// Writes the listing to env.Out() through a TabWriter, flushed at the end;
// with -o json the agent's records as a JSON array instead.
Result<void> RunBackupsList(CommandEnv& env, const BackupsListFlags& flags);

}  // namespace halvo::cli
