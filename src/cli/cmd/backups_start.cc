#include "cli/cmd/backups_start.h"

#include <memory>
#include <string_view>
#include <vector>

#include "cli/cmd/backups.h"
#include "cli/cmd/folder_path.h"
#include "common/writer.h"

namespace halvo::cli {

void AddBackupsStartCommand(CommandTree& tree, CLI::App& backupsCmd) {
  // The parser writes into these fields and the action reads them after this function has
  // returned, so the lambda's shared copy keeps them alive.
  auto flags = std::make_shared<BackupsStartFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "start", "start a backup of a client folder",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsStart(env, *flags); }));
  cmd->alias("add")->alias("create")->alias("begin")->alias("resume");
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side to be backed up")
      ->required();
  cmd->add_option("-b,--backup-folder-path", flags->BackupFolderPath, "folder path at the device side to store the backup")
      ->required();
  cmd->add_flag("-p,--paused", flags->Paused, "start the backup in a paused state");
  // KeepHistoryCopy starts out true, so it takes `-k=false` or `--keep-history-copy=false` to turn
  // it off.
  cmd->add_flag("-k,--keep-history-copy", flags->KeepHistoryCopy, "keep a copy of the backup history");
}

FolderBackup StartRequest(const BackupsStartFlags& flags) {
  constexpr std::string_view kDevicePrefix = "files:/";
  std::string backupFolderPath = flags.BackupFolderPath;
  if (backupFolderPath.starts_with(kDevicePrefix)) backupFolderPath.erase(0, kDevicePrefix.size());
  FolderBackup request;
  request.ClientFolderPath = flags.ClientFolderPath;
  request.BackupFolderPath = backupFolderPath;
  request.Paused = flags.Paused;
  request.KeepHistoryCopy = flags.KeepHistoryCopy;
  return request;
}

Result<void> RunBackupsStart(CommandEnv& env, const BackupsStartFlags& flags) {
  auto folder = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!folder) return folder.error();
  BackupsStartFlags resolved = flags;
  resolved.ClientFolderPath = *folder;
  // Folders inside each other are allowed, but their shared files go to the
  // device once for each: say so. The folders are listed before the start,
  // so the listing never sees the new folder's first run under way (a
  // listing marks a folder whose figures differ from the device's for a run
  // of its own). Without a listing there is nothing to say; the start still
  // goes out and reports its own error.
  std::vector<std::string> warnings;
  if (auto backups = GetFolderBackups(env, false)) {
    std::vector<std::string> configured;
    for (const auto& b : *backups) configured.push_back(b.ClientFolderPath);
    warnings = NestedFolderWarnings(*folder, configured);
  }
  if (auto sent = SendFolderBackup(env, StartRequest(resolved)); !sent) return sent;
  for (const auto& warning : warnings) (void)StderrWriter()->Write(warning + "\n");
  return Ok();
}

}  // namespace halvo::cli
