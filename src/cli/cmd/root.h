// rootCmd of halvo-client-backup-cli and the program's entry.
#pragma once

#include <memory>

#include "cli/cmd/command_tree.h"
#include "common/writer.h"

namespace halvo::cli {

inline constexpr const char* kProgramName = "halvo-client-backup-cli";
// The agent on this machine.
inline constexpr const char* kDefaultServiceURL = "http://localhost:3721";
// The one command group: its ID and the title the help shows.
inline constexpr const char* kCommandGroupID = "halvo-client-backup-cli";
inline constexpr const char* kCommandGroupTitle = "Commands";

// The whole command tree, the root's flags set to their defaults (the config
// folder's default read from the environment now).
std::unique_ptr<CommandTree> NewRootCmd();

// Runs rootCmd with the process arguments and returns the exit status (0, or
// 1 after "Error: ..." and the usage on `err`).
int Execute(int argc, const char* const* argv, Writer& out, Writer& err);
int Execute(int argc, const char* const* argv);

}  // namespace halvo::cli
