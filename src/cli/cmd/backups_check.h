// `backups check` (alias "check-ignore"): what a folder leaves out of its
// backup, read from the folder itself through the agent's own rules, so it
// works without the agent.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_tree.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

struct BackupsCheckFlags {
  std::string ClientFolderPath;
};

void AddBackupsCheckCommand(CommandTree& tree, CLI::App& backupsCmd);

// Writes one line for each left-out directory ("name/") or file, with the
// line of the ignore file that decided ("<file>:<n>: <pattern>") or
// "CACHEDIR.TAG", then a summary line of files and bytes kept and left out.
// Lines of the ignore file that cannot be used go to `err`.
Result<void> RunBackupsCheck(const BackupsCheckFlags& flags, Writer& out, Writer& err);

}  // namespace halvo::cli
