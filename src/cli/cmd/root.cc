/*
 * Assembles the command line and runs it: NewRootCmd builds a CommandTree with the global flags
 * and the subcommands, and Execute hands the arguments to a tree built for that one call. The
 * two-stream Execute does the work; the shorter one supplies the process's own output and error
 * streams.
 */
#include "cli/cmd/root.h"

#include "cli/cmd/api_key.h"
#include "cli/cmd/backups.h"
#include "cli/cmd/completion.h"
#include "cli/cmd/config_folder.h"
#include "cli/cmd/device.h"
#include "cli/cmd/help_command.h"
#include "cli/cmd/limit.h"
#include "cli/cmd/ui_command.h"

namespace halvo::cli {

std::unique_ptr<CommandTree> NewRootCmd() {
  auto tree = std::make_unique<CommandTree>(kProgramName, "A command line interface for the Halvo Client Backup API");
  CLI::App& rootCmd = tree->Root();
  GlobalFlags& global = tree->Global();
  // The defaults are assigned before the options are added, since capture_default_str takes the
  // value the variable holds at that moment for the help text.
  global.ServiceURL = kDefaultServiceURL;
  global.ConfigFolder = DefaultConfigFolder();

  rootCmd.add_option("-s,--service-url", global.ServiceURL, "url of Halvo Client Backup API")->capture_default_str();
  // This default is described in words and not captured, because the key comes from other sources
  // when the flag is absent.
  rootCmd.add_option("--api-key", global.APIKey,
                     std::string("api key of Halvo Client Backup API (default: $") + kAPIKeyEnvironment +
                         ", else the file " + kAPIKeyFileName + " in the config folder)");
  rootCmd.add_option("--config-folder", global.ConfigFolder, "config folder of Halvo Client Backup")
      ->capture_default_str();
  rootCmd.add_option("--timeout", global.TimeoutSeconds, "seconds to wait for each answer of the agent, 0 for no limit")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  // The parser shows a group by its title (kCommandGroupTitle).
  AddBackupsCommand(*tree, rootCmd, kCommandGroupTitle);
  AddDeviceCommand(*tree, rootCmd, kCommandGroupTitle);
  AddLimitCommand(*tree, rootCmd, kCommandGroupTitle);
  AddUICommand(*tree, rootCmd, kCommandGroupTitle);
  AddCompletionCommand(*tree, rootCmd);
  AddHelpCommand(*tree, rootCmd);
  return tree;
}

int Execute(int argc, const char* const* argv, Writer& out, Writer& err) {
  // The temporary tree lives until the end of this statement, so the flags stay valid while the
  // command runs.
  return NewRootCmd()->Execute(argc, argv, out, err);
}

int Execute(int argc, const char* const* argv) { return Execute(argc, argv, *StdoutWriter(), *StderrWriter()); }

}  // namespace halvo::cli
