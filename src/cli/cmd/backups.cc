/*
 * Builds the `backups` command group and makes the two agent requests its commands share. Both
 * list readers go through getBackups, which turns a failed call, a status other than 200 or an
 * answer without data into an error. One reader then hands out the decoded records, while the
 * other parses the raw body again, so that its caller sees the JSON the agent wrote.
 */
#include "cli/cmd/backups.h"

#include "cli/cmd/answer.h"
#include "cli/cmd/backups_check.h"
#include "cli/cmd/backups_errors.h"
#include "cli/cmd/backups_health.h"
#include "cli/cmd/backups_list.h"
#include "cli/cmd/backups_pause.h"
#include "cli/cmd/backups_restore.h"
#include "cli/cmd/backups_start.h"
#include "cli/cmd/backups_stop.h"
#include "cli/cmd/backups_verify.h"

namespace halvo::cli {

void AddBackupsCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group) {
  CLI::App* backupsCmd = tree.AddGroupCommand(rootCmd, "backups", "all commands related to backups");
  backupsCmd->alias("backup")->group(group);
  AddBackupsListCommand(tree, *backupsCmd);
  AddBackupsPauseCommand(tree, *backupsCmd);
  AddBackupsStartCommand(tree, *backupsCmd);
  AddBackupsStopCommand(tree, *backupsCmd);
  AddBackupsCheckCommand(tree, *backupsCmd);
  AddBackupsErrorsCommand(tree, *backupsCmd);
  AddBackupsVerifyCommand(tree, *backupsCmd);
  AddBackupsRestoreCommand(tree, *backupsCmd);
  AddBackupsHealthCommand(tree, *backupsCmd);
}

namespace {

Result<codegen::GetBackupsResponse> getBackups(CommandEnv& env, bool full) {
  codegen::GetBackupsParams params;
  params.Full = full;
  auto answer = env.Client().GetBackupsWithResponse(env.Ctx(), params);
  if (!answer) return answer.error();
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  // The callers dereference JSON200 or Data without a test of their own, so both are checked here,
  // after the status.
  if (!answer->JSON200 || !answer->JSON200->Data) return Error("invalid response when getting backups");
  return answer;
}

}  // namespace

Result<std::vector<FolderBackup>> GetFolderBackups(CommandEnv& env, bool full) {
  auto answer = getBackups(env, full);
  if (!answer) return answer.error();
  // The answer is local to this call, so its list can be moved out instead of copied.
  return std::move(*answer->JSON200->Data);
}

Result<nlohmann::json> GetFolderBackupsAsSent(CommandEnv& env, bool full) {
  auto answer = getBackups(env, full);
  if (!answer) return answer.error();
  // Both parse and at() throw, on malformed text and on a missing key; the catch keeps the failure
  // inside the Result.
  try {
    return nlohmann::json::parse(answer->Body).at("data");
  } catch (const std::exception&) {
    return Error("invalid response when getting backups");
  }
}

Result<void> SendFolderBackup(CommandEnv& env, const FolderBackup& backup) {
  auto answer = env.Client().StartBackupWithResponse(env.Ctx(), backup);
  if (!answer) return answer.error();
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  return Ok();
}

}  // namespace halvo::cli
