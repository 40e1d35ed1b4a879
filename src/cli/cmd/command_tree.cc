#include "cli/cmd/command_tree.h"

#include <fmt/printf.h>

#include <set>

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

namespace {

// Short name -> long name of every option in the tree, for the letters that
// mean the same option wherever they appear.
void CollectShortNames(const CLI::App* app, std::map<std::string, std::string>& longOf, std::set<std::string>& ambiguous) {
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_lnames().empty()) continue;
    for (const std::string& letter : option->get_snames()) {
      auto [it, added] = longOf.emplace(letter, option->get_lnames().front());
      if (!added && it->second != option->get_lnames().front()) ambiguous.insert(letter);
    }
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    CollectShortNames(sub, longOf, ambiguous);
  }
}

}  // namespace

// Users write "-k=false" for a switch that is on by default, as with long
// names; the parser takes a value after "=" only with the long name.
std::vector<std::string> CommandTree::SpellOutShortAssignments(int argc, const char* const* argv) const {
  std::map<std::string, std::string> longOf;
  std::set<std::string> ambiguous;
  CollectShortNames(&root_, longOf, ambiguous);
  std::vector<std::string> words(argv, argv + argc);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() < 3 || w[0] != '-' || w[1] == '-' || w[2] != '=') continue;
    std::string letter = w.substr(1, 1);
    auto it = longOf.find(letter);
    if (it == longOf.end() || ambiguous.count(letter)) continue;
    words[i] = "--" + it->second + w.substr(2);
  }
  return words;
}

int CommandTree::Execute(int argc, const char* const* argv, Writer& out, Writer& err) {
  std::vector<std::string> given = SpellOutShortAssignments(argc, argv);
  std::vector<const char*> args;
  for (const auto& w : given) args.push_back(w.c_str());
  try {
    root_.parse(static_cast<int>(args.size()), args.data());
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
  int status = 0;
  auto ran = action->second(Invocation{global_, words, out, status});
  if (!ran) return Failed(err, app, ran.error().text());
  return status;
}

}  // namespace halvo::cli
