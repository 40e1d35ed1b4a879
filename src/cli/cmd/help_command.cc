/*
 * Adds the `help` command, which walks down the command tree from the root, one word at a time,
 * and prints the help of the command it reaches.
 */
#include "cli/cmd/help_command.h"

#include <fmt/printf.h>

namespace halvo::cli {
namespace {

// The empty filter lists every subcommand; nameless ones are option groups. check_name also
// accepts aliases.
const CLI::App* FindChild(const CLI::App& parent, const std::string& word) {
  for (const CLI::App* sub : parent.get_subcommands({})) {
    if (!sub->get_name().empty() && sub->check_name(word)) return sub;
  }
  return nullptr;
}

}  // namespace

// The callback keeps a plain pointer, so the tree must outlive it.
void AddHelpCommand(CommandTree& tree, CLI::App& rootCmd) {
  const CommandTree* owner = &tree;
  CLI::App* helpCmd = tree.AddCommand(rootCmd, "help", "help about any command", [owner](const Invocation& run) -> Result<void> {
    const CLI::App* app = &owner->Root();
    // Without words the loop does not run and the root's help is printed.
    for (const auto& word : run.Args) {
      const CLI::App* next = FindChild(*app, word);
      if (next == nullptr) {
        return Error(fmt::sprintf("unknown command \"%s\" for \"%s\"", word, CommandPath(app)));
      }
      app = next;
    }
    return run.Out.Write(owner->Formatter().make_help(app, CommandPath(app), CLI::AppFormatMode::Normal));
  });
  // Its words name commands: they must not be taken as commands themselves.
  helpCmd->fallthrough(false);
}

}  // namespace halvo::cli
