/*
 * Pauses a folder by finding its record in the agent's listing and sending back a reduced copy
 * marked as paused. The path given is made absolute before the search, and when no record matches,
 * the command ends with an error and sends nothing.
 */
#include "cli/cmd/backups_pause.h"

#include <fmt/printf.h>

#include <memory>

#include "cli/cmd/backups.h"
#include "cli/cmd/folder_path.h"
#include "common/clean_path.h"

namespace halvo::cli {

void AddBackupsPauseCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsPauseFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "pause", "pause a backup of a client folder",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsPause(env, *flags); }));
  cmd->alias("hold")->alias("suspend");
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side to be backed up")
      ->required();
}

std::optional<FolderBackup> FindFolderBackup(const std::vector<FolderBackup>& backups, const std::string& path) {
  std::optional<FolderBackup> found;
  for (const auto& b : backups) {
    // Only the listed path is cleaned here, so an uncleaned `path` could miss its folder. The loop
    // runs on after a match: with matches at 0 and 2, the record at 2 wins.
    if (CleanPath(b.ClientFolderPath) == path) found = b;
  }
  return found;
}

FolderBackup PausedCopy(const FolderBackup& found) {
  // Starting from an empty record means a field added to FolderBackup later keeps its default
  // until it is copied here.
  FolderBackup paused;
  paused.ClientFolderPath = found.ClientFolderPath;
  paused.BackupFolderPath = found.BackupFolderPath;
  paused.KeepHistoryCopy = found.KeepHistoryCopy;
  paused.Paused = true;
  return paused;
}

Result<void> RunBackupsPause(CommandEnv& env, const BackupsPauseFlags& flags) {
  auto folder = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!folder) return folder.error();
  auto backups = GetFolderBackups(env, false);
  if (!backups) return backups.error();
  auto found = FindFolderBackup(*backups, *folder);
  if (!found) return Error(fmt::sprintf("no backup found for client folder path %s", *folder));
  return SendFolderBackup(env, PausedCopy(*found));
}

}  // namespace halvo::cli
