// `backups pause`: keeps a configured folder backup but stops running it.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "records/folder_backup.h"

namespace halvo::cli {

struct BackupsPauseFlags {
  std::string ClientFolderPath;
};

void AddBackupsPauseCommand(CommandTree& tree, CLI::App& backupsCmd);

// The last folder backup whose client folder path, cleaned, equals `path`
// (clean and absolute), or none.
std::optional<FolderBackup> FindFolderBackup(const std::vector<FolderBackup>& backups, const std::string& path);

// What pause sends for `found`: its two paths and keep_history_copy (absent
// stays absent), paused true, nothing else.
FolderBackup PausedCopy(const FolderBackup& found);

Result<void> RunBackupsPause(CommandEnv& env, const BackupsPauseFlags& flags);

}  // namespace halvo::cli
