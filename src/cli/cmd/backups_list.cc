/*
 * Registers the list command and prints the configured folder backups in one of two forms. Each
 * form makes its own single request: JSON takes the records as the agent sent them, while the
 * table needs them decoded. In the table form the whole text is built first and then passed
 * through a tab writer, which must be flushed at the end.
 */
#include "cli/cmd/backups_list.h"

#include <chrono>
#include <memory>

#include "cli/cmd/backups.h"
#include "cli/cmd/listing.h"
#include "cli/tabwriter.h"

namespace halvo::cli {

void AddBackupsListCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsListFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "list", "list each folder with a backup configured",
                                  WithClient([flags](CommandEnv& env) { return RunBackupsList(env, *flags); }));
  cmd->alias("ls")->alias("get")->alias("show");
  cmd->add_flag("-f,--full", flags->Full, "collect full backup information, including size and count of backups");
  AddOutputFlag(*cmd, flags->Output);
}

Result<void> RunBackupsList(CommandEnv& env, const BackupsListFlags& flags) {
  if (flags.Output.JSON()) {
    auto data = GetFolderBackupsAsSent(env, flags.Full);
    if (!data) return data.error();
    return WriteJSON(env.Out(), *data);
  }
  auto backups = GetFolderBackups(env, flags.Full);
  if (!backups) return backups.error();
  TabWriter writer(env.Out(), kListingSettings);
  // The clock is read once, so the whole listing is measured against the same moment.
  auto written = writer.Write(ListingText(*backups, std::chrono::system_clock::now()));
  if (!written) return written;
  return writer.Flush();
}

}  // namespace halvo::cli
