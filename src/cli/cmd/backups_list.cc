/*
 * Registers the list command and prints the folder backups the agent reports, as a table or as
 * JSON. Either way the records are fetched first, then written to env.Out(), and the device is
 * asked about only once that output has succeeded. A failed fetch or write is returned as the
 * command's error, with no warning after it.
 */
#include "cli/cmd/backups_list.h"

#include <chrono>
#include <memory>

#include "cli/cmd/backups.h"
#include "cli/cmd/device_status.h"
#include "cli/cmd/listing.h"
#include "cli/tabwriter.h"

namespace halvo::cli {

void AddBackupsListCommand(CommandTree& tree, CLI::App& backupsCmd) {
  // Parsing fills these flags after this function has returned; the action's own shared_ptr keeps
  // them alive until it reads them.
  auto flags = std::make_shared<BackupsListFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "list", "list each folder with a backup configured",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsList(env, *flags); }));
  cmd->alias("ls")->alias("get")->alias("show");
  // Full starts out true, so the bare flag changes nothing; --full=false turns it off.
  cmd->add_flag("-f,--full", flags->Full, "collect full backup information, including size and count of backups");
  AddOutputFlag(*cmd, flags->Output);
}

namespace {

// One line on standard error when the device does not answer; standard
// output keeps its layout. Asking is best effort: the listing is what was
// asked for.
void WarnWhenDeviceUnreachable(CommandEnv& env) {
  auto device = GetDeviceStatus(env);
  // A failed request and an answer without a status both end here silently.
  if (!device || !*device) return;
  std::string problem = DeviceProblemText(**device);
  if (!problem.empty()) (void)StderrWriter()->Write("Warning: " + problem + "\n");
}

}  // namespace

Result<void> RunBackupsList(CommandEnv& env, const BackupsListFlags& flags) {
  if (flags.Output.JSON()) {
    auto data = GetFolderBackupsAsSent(env, flags.Full);
    if (!data) return data.error();
    auto written = WriteJSON(env.Out(), *data);
    if (written) WarnWhenDeviceUnreachable(env);
    return written;
  }
  auto backups = GetFolderBackups(env, flags.Full);
  if (!backups) return backups.error();
  TabWriter writer(env.Out(), kListingSettings);
  auto written = writer.Write(ListingText(*backups, std::chrono::system_clock::now()));
  if (!written) return written;
  if (auto flushed = writer.Flush(); !flushed) return flushed;
  WarnWhenDeviceUnreachable(env);
  return Ok();
}

}  // namespace halvo::cli
