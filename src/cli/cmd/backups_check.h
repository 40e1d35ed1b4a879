// `backups check` (alias "check-ignore"): what a folder leaves out of its
// backup, read from the folder itself through the agent's own rules, so it
// works without the agent.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/cmd/command_tree.h"
#include "cli/cmd/output_format.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

struct BackupsCheckFlags {
  std::string ClientFolderPath;
  bool Verbose = false;  // every path, with what decided it
  OutputFlag Output;
};

void AddBackupsCheckCommand(CommandTree& tree, CLI::App& backupsCmd);

// Writes one line for each left-out directory ("name/") or file, with what
// decided: the ignore file and line ("sub/.halvoignore:<n>: <pattern>"),
// "CACHEDIR.TAG", "name is not valid UTF-8", or the pseudo file system
// mounted there ("the proc file system"), then a summary line of files and
// bytes kept and left out. With Verbose, every path not inside a left-out
// directory gets its line: a kept one the "!" line that re-included it, or
// "no rule". With JSON output the same as one object. A relative folder is
// taken from the current directory. Lines of ignore files that cannot be
// used go to `err`.
Result<void> RunBackupsCheck(const BackupsCheckFlags& flags, Writer& out, Writer& err);

}  // namespace halvo::cli
