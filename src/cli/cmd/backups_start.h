// `backups start` (also `resume`): adds or re-configures a folder backup.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "records/folder_backup.h"

namespace halvo::cli {

struct BackupsStartFlags {
  std::string ClientFolderPath;
  std::string BackupFolderPath;
  bool Paused = false;
  bool KeepHistoryCopy = true;
};

void AddBackupsStartCommand(CommandTree& tree, CLI::App& backupsCmd);

// The record start sends: both paths (one leading "files:/" removed from the
// backup folder path), paused and keep_history_copy always present.
FolderBackup StartRequest(const BackupsStartFlags& flags);

// Sends the folder made absolute against the current directory and clean,
// and once it is accepted warns on standard error for each folder
// configured before that it lies inside of or around.
Result<void> RunBackupsStart(CommandEnv& env, const BackupsStartFlags& flags);

}  // namespace halvo::cli
