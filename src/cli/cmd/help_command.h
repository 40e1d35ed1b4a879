// `help [command...]`: the help of any command, named by its path.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/cmd/command_tree.h"

namespace halvo::cli {

void AddHelpCommand(CommandTree& tree, CLI::App& rootCmd);

}  // namespace halvo::cli
