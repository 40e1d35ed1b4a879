// `backups` and what its commands share: reading the list of folder backups
// and sending one folder backup to the agent.
#pragma once

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <vector>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "records/folder_backup.h"

namespace halvo::cli {

// Adds `backups` (alias "backup") with list, pause, start, stop, check and errors.
void AddBackupsCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group);

// GET /backup with `full`; fails on a status other than 200 (FailedAnswer)
// and with "invalid response when getting backups" when a 200 answer has no
// decoded list or no data.
Result<std::vector<FolderBackup>> GetFolderBackups(CommandEnv& env, bool full);
// The same request and checks; the `data` array exactly as the agent sent it.
Result<nlohmann::json> GetFolderBackupsAsSent(CommandEnv& env, bool full);

// POST /backup with `backup`; fails on a status other than 200.
Result<void> SendFolderBackup(CommandEnv& env, const FolderBackup& backup);

}  // namespace halvo::cli
