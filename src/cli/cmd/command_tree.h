// The CLI's command tree on the command-line parser: commands with their
// actions, the flags every command inherits, and the one way a run ends
// (output, or "Error: " with the usage on standard error and status 1).
//
// A tree is built once, run once with Execute, and used from one thread.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmd/help_format.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

// The flags of the root command, which every command inherits.
struct GlobalFlags {
  std::string ServiceURL;
  std::string APIKey;
  std::string ConfigFolder;
  // The time limit of each call to the agent, in seconds; 0: none.
  double TimeoutSeconds = 30;
};

// What a command's action gets when it runs.
struct Invocation {
  const GlobalFlags& Global;
  const std::vector<std::string>& Args;  // positional words, ignored by most commands
  Writer& Out;
  // The exit status of an action that ends without error; 0 unless it sets
  // another (a check that found differences).
  int& ExitStatus;
};

using Action = std::function<Result<void>(const Invocation&)>;

class CommandTree {
 public:
  // The root is a command group: run alone it prints its help.
  CommandTree(const std::string& name, const std::string& description);

  CLI::App& Root() { return root_; }
  const CLI::App& Root() const { return root_; }
  GlobalFlags& Global() { return global_; }
  const CommandFormatter& Formatter() const { return *formatter_; }

  // A command that runs `action`; positional words are accepted and passed on.
  CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& description, Action action);

  // A command that only holds others: run alone it prints its help, and a
  // word that names none of its commands is an unknown command.
  CLI::App* AddGroupCommand(CLI::App& parent, const std::string& name, const std::string& description);

  // Parses the arguments (argv[0] is the program), runs the chosen command
  // and returns the exit status: 0 (or the action's own), or 1 after writing "Error: <text>" and
  // the command's usage to `err`. Help goes to `out` with status 0.
  int Execute(int argc, const char* const* argv, Writer& out, Writer& err);

 private:
  std::vector<std::string>& AcceptPositionals(CLI::App* app);
  // The arguments with "-X=value" written as "--long-name=value".
  std::vector<std::string> SpellOutShortAssignments(int argc, const char* const* argv) const;
  const CLI::App* Selected() const;
  int Failed(Writer& err, const CLI::App* app, const std::string& text) const;

  std::shared_ptr<CommandFormatter> formatter_;
  CLI::App root_;
  GlobalFlags global_;
  std::map<const CLI::App*, Action> actions_;
  std::map<const CLI::App*, std::unique_ptr<std::vector<std::string>>> positionals_;
};

}  // namespace halvo::cli
