// `completion bash` and `completion zsh`: shell scripts that complete the
// whole command tree (commands with their aliases, each command's flags and
// the flags it inherits), generated from the tree itself so they never fall
// behind it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/cmd/command_tree.h"

namespace halvo::cli {

void AddCompletionCommand(CommandTree& tree, CLI::App& rootCmd);

struct CompletionFlag {
  std::vector<std::string> names;  // "-s", "--service-url"
  std::string description;
  bool takesValue = false;
};

// One command of the tree, as the scripts see it.
struct CompletionCommand {
  std::string path;                // "backups list"; "" for the root
  std::vector<std::string> names;  // name then aliases; empty for the root
  std::string description;
  std::vector<size_t> children;    // indexes into the command list
  std::vector<CompletionFlag> flags;  // own flags, then inherited ones
};

// Every command of the tree below and including `root`, root first.
std::vector<CompletionCommand> CompletionCommands(const CLI::App& root);

std::string BashCompletion(const CLI::App& root);
std::string ZshCompletion(const CLI::App& root);

}  // namespace halvo::cli
