#include "cli/cmd/command_tree.h"

#include <fmt/printf.h>

namespace halvo::cli {

CommandTree::CommandTree(const std::string& name, const std::string& description)
    : formatter_(std::make_shared<CommandFormatter>()), root_(description, name) {
  // Set before any command exists: commands take both from their parent.
  root_.formatter(formatter_);
  root_.fallthrough();  // a command's unknown flags go up, so root flags work after it
  // One command per level: a later word that names a command elsewhere in the
  // tree is then a positional word, not a second command.
  root_.require_subcommand(0, 1);
  AcceptPositionals(&root_);
}

std::vector<std::string>& CommandTree::AcceptPositionals(CLI::App* app) {
  auto& words = positionals_[app];
  words = std::make_unique<std::vector<std::string>>();
  app->add_option("args", *words)->group("");  // hidden from help
  return *words;
}

CLI::App* CommandTree::AddCommand(CLI::App& parent, const std::string& name, const std::string& description,
                                  Action action) {
  CLI::App* app = parent.add_subcommand(name, description);
  AcceptPositionals(app);
  actions_[app] = std::move(action);
  return app;
}

CLI::App* CommandTree::AddGroupCommand(CLI::App& parent, const std::string& name, const std::string& description) {
  CLI::App* app = parent.add_subcommand(name, description);
  AcceptPositionals(app);
  return app;
}

const CLI::App* CommandTree::Selected() const {
  const CLI::App* app = &root_;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().back();
  return app;
}

int CommandTree::Failed(Writer& err, const CLI::App* app, const std::string& text) const {
  (void)err.Write("Error: " + text + "\n" + formatter_->UsageText(app));
  return 1;
}

int CommandTree::Execute(int argc, const char* const* argv, Writer& out, Writer& err) {
  try {
    root_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    (void)out.Write(root_.help());  // the parser hands help down to the chosen command
    return 0;
  } catch (const CLI::ParseError& e) {
    return Failed(err, Selected(), e.what());
  }

  const CLI::App* app = Selected();
  const std::vector<std::string>& words = *positionals_.at(app);
  auto action = actions_.find(app);
  if (action == actions_.end()) {
    if (!words.empty()) {
      return Failed(err, app, fmt::sprintf("unknown command \"%s\" for \"%s\"", words.front(), CommandPath(app)));
    }
    (void)out.Write(root_.help());
    return 0;
  }
  auto ran = action->second(Invocation{global_, words, out});
  if (!ran) return Failed(err, app, ran.error().text());
  return 0;
}

}  // namespace halvo::cli
