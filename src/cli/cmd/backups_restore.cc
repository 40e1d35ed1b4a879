/*
 * Registers the restore command and turns its flags into a request for a copy job that the agent
 * carries out. The action sets up the interrupt watch, then the client, and RunBackupsRestore
 * hands RunCopyJob a function that starts the job together with the formatter for its outcome.
 */
#include "cli/cmd/backups_restore.h"

#include <filesystem>
#include <memory>

#include "cli/cmd/copy_job_command.h"
#include "cli/cmd/copy_job_text.h"

namespace halvo::cli {

void AddBackupsRestoreCommand(CommandTree& tree, CLI::App& backupsCmd) {
  auto flags = std::make_shared<BackupsRestoreFlags>();
  CLI::App* cmd = tree.AddCommand(backupsCmd, "restore", "bring the device's copy of a client folder back",
                                  [flags](const Invocation& inv) {
                                    // Before the client makes any thread.
                                    InterruptWatch interrupt;
                                    // Refers to the status CommandTree::Execute returns when the
                                    // action succeeds; an action that fails ends with 1 whatever
                                    // was stored here.
                                    int& status = inv.ExitStatus;
                                    // The wrapped action is called at once, while `interrupt` and
                                    // `status` still exist; keeping it for later would leave these
                                    // references dangling.
                                    return WithClient([&](CommandEnv& env) {
                                      return RunBackupsRestore(env, *flags, interrupt, status);
                                    })(inv);
                                  });
  cmd->add_option("-d,--client-folder-path", flags->ClientFolderPath, "folder path at the client side that is backed up")
      ->required();
  cmd->add_option("--to", flags->To, "folder to restore into: empty or new, unless --overwrite")->required();
  cmd->add_option("--path", flags->Path, "only this part of the folder (relative to it)");
  cmd->add_flag("--overwrite", flags->Overwrite, "restore into a folder that is not empty, or into the folder itself");
  AddOutputFlag(*cmd, flags->Output);
}

Result<void> RunBackupsRestore(CommandEnv& env, const BackupsRestoreFlags& flags, const InterruptWatch& interrupt,
                              int& exitStatus) {
  RestoreRequest request;
  request.ClientFolderPath = flags.ClientFolderPath;
  // The agent may run elsewhere than the command: it gets an absolute path.
  std::error_code ec;
  auto target = std::filesystem::absolute(flags.To, ec);
  // Normalizing works on the text alone, so the folder need not exist: "../out/./a" run from
  // /home/u becomes /home/out/a. If the current directory cannot be determined, the path goes out
  // as typed.
  request.Target = ec ? flags.To : target.lexically_normal().string();
  // Without --path the field keeps its default instead of being assigned an empty string.
  if (!flags.Path.empty()) request.Path = flags.Path;
  request.Overwrite = flags.Overwrite;
  auto start = [&](const codegen::CopyJobClient& jobs, const Context& ctx) { return jobs.StartRestore(ctx, request); };
  return RunCopyJob(env, "restore", start, flags.Output, RestoreText, interrupt, exitStatus);
}

}  // namespace halvo::cli
