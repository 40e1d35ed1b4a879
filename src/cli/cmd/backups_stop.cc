/*
 * Stops a folder's backup with a single request to the agent, naming the folder by its absolute
 * path. Unlike pause, it does not look the folder up first, so the agent's answer decides the
 * outcome.
 */
#include "cli/cmd/backups_stop.h"

#include <memory>

#include "cli/cmd/answer.h"
#include "cli/cmd/folder_path.h"

namespace halvo::cli {

void AddBackupsStopCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsStopFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "stop", "stop the backup of a client folder",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsStop(env, *flags); }));
  cmd->alias("remove")->alias("delete")->alias("end");
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side to be backed up")
      ->required();
}

Result<void> RunBackupsStop(CommandEnv& env, const BackupsStopFlags& flags) {
  auto folder = AbsoluteFolderPath(flags.ClientFolderPath);
  if (!folder) return folder.error();
  codegen::StopBackupParams params;
  params.ClientFolderPath = *folder;
  auto answer = env.Client().StopBackupWithResponse(env.Ctx(), params);
  if (!answer) return answer.error();
  // A request that got an answer can still have failed: any status but 200, even another 2xx,
  // becomes an error built from the status and body.
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  return Ok();
}

}  // namespace halvo::cli
