/*
 * Registers the verify command and runs it as a copy job on the agent, the same way restore does.
 * The interrupt watch is created before the client and outlives it, and RunCopyJob receives the
 * function that starts the job, the text formatter and the exit status to set.
 */
#include "cli/cmd/backups_verify.h"

#include <memory>

#include "cli/cmd/copy_job_command.h"
#include "cli/cmd/copy_job_text.h"

namespace halvo::cli {

void AddBackupsVerifyCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsVerifyFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "verify", "check the device's copy of a client folder",
                                  [flags](const Invocation& inv) {
                                    // Before the client makes any thread.
                                    InterruptWatch interrupt;
                                    int& status = inv.ExitStatus;
                                    // Capturing by reference works because this action runs before
                                    // the enclosing lambda returns.
                                    return WithClient([&](CommandEnv& env) {
                                      return RunBackupsVerify(env, *flags, interrupt, status);
                                    })(inv);
                                  });
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side that is backed up")
      ->required();
  cmd->add_flag("--full", flags->Full, "also read back every file and compare its content hash");
  AddOutputFlag(*cmd, flags->Output);
}

Result<void> RunBackupsVerify(CommandEnv& env, const BackupsVerifyFlags& flags, const InterruptWatch& interrupt,
                             int& exitStatus) {
  // Holds `flags` by reference, so it must not be kept beyond this call. Full is passed on to the
  // agent, where the reading back takes place.
  auto start = [&](const codegen::CopyJobClient& jobs, const Context& ctx) {
    return jobs.StartVerify(ctx, flags.ClientFolderPath, flags.Full);
  };
  return RunCopyJob(env, "verify", start, flags.Output, VerifyText, interrupt, exitStatus);
}

}  // namespace halvo::cli
