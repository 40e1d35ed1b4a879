// `backups errors` (alias "failures"): the files that failed in a folder's
// last finished backup run.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/output_format.h"
#include "records/backup_errors.h"

namespace halvo::cli {

struct BackupsErrorsFlags {
  std::string ClientFolderPath;
  OutputFlag Output;
};

void AddBackupsErrorsCommand(CommandTree& tree, CLI::App& backupsCmd);

// A table of path and message through a TabWriter, then a count line; with
// -o json the agent's answer as it was sent.
Result<void> RunBackupsErrors(CommandEnv& env, const BackupsErrorsFlags& flags);

// The text form: a "PATH\tMESSAGE" table and the count line.
std::string BackupErrorsText(const BackupErrors& errors);

}  // namespace halvo::cli
