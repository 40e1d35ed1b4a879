// `backups verify`: the device's copy of a folder checked against the
// folder as the agent last scanned it, by the agent.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_env.h"
#include "cli/cmd/command_tree.h"
#include "cli/cmd/interrupt_watch.h"
#include "cli/cmd/output_format.h"

namespace halvo::cli {

struct BackupsVerifyFlags {
  std::string ClientFolderPath;
  bool Full = false;
  OutputFlag Output;
};

void AddBackupsVerifyCommand(CommandTree& tree, CLI::App& backupsCmd);

// Starts the verify, follows it and prints its outcome. `exitStatus`: 0
// when the copy matches, 1 when it differs, 130 when stopped by Ctrl-C.
Result<void> RunBackupsVerify(CommandEnv& env, const BackupsVerifyFlags& flags, const InterruptWatch& interrupt,
                             int& exitStatus);

}  // namespace halvo::cli
