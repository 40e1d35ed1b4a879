/*
 * Generates bash and zsh completion scripts from the live command tree. Collect flattens the tree
 * into a list whose entries refer to their children by index, and both generators turn that list
 * into shell `case` branches. Each script has the same two stages: a loop over the words before
 * the cursor works out the current command path, then a lookup by that path yields the commands
 * and flags to offer. The stages agree because both use the path strings made in Collect. Nothing
 * is cached, so each run walks the tree again.
 */
#include "cli/cmd/completion.h"

#include <fmt/format.h>

namespace halvo::cli {
namespace {

// Walks from the command up to the root, so its own flags come first and inherited ones follow,
// nearest parent first.
std::vector<CompletionFlag> FlagsOf(const CLI::App& app) {
  std::vector<CompletionFlag> flags;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    for (const CLI::Option* opt : a->get_options()) {
      // Leaves out positionals and options with an empty group, which is how the parser hides an
      // option from help. The "args" option that CommandTree adds to its commands is both.
      if (!opt->nonpositional() || opt->get_group().empty()) continue;
      // A parent's help flag is not inherited: every command has its own.
      if (a != &app && opt == a->get_help_ptr()) continue;
      CompletionFlag flag;
      for (const auto& s : opt->get_snames()) flag.names.push_back("-" + s);
      for (const auto& l : opt->get_lnames()) flag.names.push_back("--" + l);
      flag.description = opt->get_description();
      // A plain switch such as --paused expects no items and gives false; an option bound to a
      // string expects at least one and gives true.
      flag.takesValue = opt->get_items_expected_min() > 0;
      flags.push_back(std::move(flag));
    }
  }
  return flags;
}

// Appends the command, then its descendants depth first. With `backups` as the root's first
// command and `list` as the first below it, they get indexes 0 (root), 1 and 2, and the paths "",
// "backups" and "backups list".
void Collect(const CLI::App& app, const std::string& path, std::vector<CompletionCommand>& out) {
  // An index, not a reference: the recursive calls grow `out`, which may move its elements.
  size_t index = out.size();
  CompletionCommand command;
  command.path = path;
  // The root gets no names, because the program's own name is not a word that leads from one
  // command to another.
  if (app.get_parent() != nullptr) {
    command.names.push_back(app.get_name());
    for (const auto& alias : app.get_aliases()) command.names.push_back(alias);
  }
  command.description = app.get_description();
  command.flags = FlagsOf(app);
  out.push_back(std::move(command));
  // The empty filter returns every subcommand; without an argument the parser would return just
  // those chosen on the current command line.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name().empty() || sub->get_disabled()) continue;
    // Recorded before the recursion, when the list's size is exactly the index the child is about
    // to take.
    out[index].children.push_back(out.size());
    Collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
}

// Within double quotes in both shells only these characters are special.
std::string DoubleQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A backslash goes before each of them: a$b comes out as "a\$b".
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted string cannot contain a quote, so this closes it, adds an escaped quote
      // and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Dashes become underscores to form the helper functions' names: "my-tool" gives "__my_tool".
std::string FunctionPrefix(const std::string& program) {
  std::string name = program;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return "__" + name;
}

// Case patterns "<command path>|<word>" that move from a command to one of
// its commands, shared by both scripts.
std::string CommandTransitions(const std::vector<CompletionCommand>& commands, const char* indent) {
  std::string out;
  for (const auto& parent : commands) {
    for (size_t child : parent.children) {
      const CompletionCommand& c = commands[child];
      std::string patterns;
      for (const auto& name : c.names) {
        if (!patterns.empty()) patterns += "|";
        // Inside the quotes the bar is plain text between path and word; the unquoted bar added
        // above separates alternatives. For `backups stop` this gives
        // "backups|stop"|"backups|remove" and so on.
        patterns += DoubleQuoted(parent.path + "|" + name);
      }
      // Aliases lead to the path with the command's main name, so later lookups need just one
      // branch per command.
      out += fmt::format("{}{}) cmd={} ;;\n", indent, patterns, DoubleQuoted(c.path));
    }
  }
  return out;
}

// A function telling whether flag $2 of command $1 takes a value.
std::string TakesValueFunction(const std::vector<CompletionCommand>& commands, const std::string& prefix) {
  // Keyed by command as well as flag, since the same letter may take a value in one command and
  // none in another. Inherited flags are repeated under each command that accepts them.
  std::string patterns;
  for (const auto& c : commands) {
    for (const auto& flag : c.flags) {
      if (!flag.takesValue) continue;
      for (const auto& name : flag.names) {
        patterns += fmt::format("    {})\n      return 0 ;;\n", DoubleQuoted(c.path + "|" + name));
      }
    }
  }
  // Anything without a branch, including switches and ordinary words, falls through to `return 1`.
  return fmt::format(
      "{0}_takes_value() {{\n"
      "  case \"$1|$2\" in\n"
      "{1}"
      "  esac\n"
      "  return 1\n"
      "}}\n",
      prefix, patterns);
}

// The loop over the words before the cursor: follows commands and skips the
// values of flags that take one (also when written as "flag = value", as
// bash splits it). Leaves the command path in `cmd` and sets expect_value
// when the cursor is on a flag's value.
std::string WalkWords(const std::vector<CompletionCommand>& commands, const std::string& prefix, const char* first,
                      const char* wordAt, const char* nextWord, const char* current) {
  // The transitions must stand before the `*` branch, which would otherwise catch every word.
  // Example: in `backups start -d /x`, with the cursor on the next word, the loop reaches "backups
  // start", sees that -d takes a value and steps over /x. With the cursor on /x itself, i + 1
  // equals the cursor position and expect_value becomes 1. A word matching neither kind of branch
  // leaves `cmd` unchanged.
  return fmt::format(
      "  local cmd=\"\" word\n"
      "  local i expect_value=0\n"
      "  for ((i = {first}; i < {current}; i++)); do\n"
      "    word={wordAt}\n"
      "    case \"$cmd|$word\" in\n"
      "{transitions}"
      "      *)\n"
      "        if {prefix}_takes_value \"$cmd\" \"$word\"; then\n"
      "          if ((i + 1 < {current})) && [[ {next} == \"=\" ]]; then\n"
      "            ((i++))\n"
      "          fi\n"
      "          if ((i + 1 == {current})); then\n"
      "            expect_value=1\n"
      "          else\n"
      "            ((i++))\n"
      "          fi\n"
      "        fi\n"
      "        ;;\n"
      "    esac\n"
      "  done\n",
      fmt::arg("first", first), fmt::arg("current", current), fmt::arg("wordAt", wordAt),
      fmt::arg("transitions", CommandTransitions(commands, "      ")), fmt::arg("prefix", prefix),
      fmt::arg("next", nextWord));
}

}  // namespace

std::vector<CompletionCommand> CompletionCommands(const CLI::App& root) {
  std::vector<CompletionCommand> commands;
  Collect(root, "", commands);
  return commands;
}

// Puts the takes-value helper before the main function, then registers that function with
// `complete`. Candidates are plain word lists, because compgen offers words without descriptions.
std::string BashCompletion(const CLI::App& root) {
  const std::string program = root.get_name();
  const std::string prefix = FunctionPrefix(program);
  const auto commands = CompletionCommands(root);

  std::string candidates;
  for (const auto& c : commands) {
    std::string subcommands;
    std::string flags;
    for (size_t child : c.children) {
      // Aliases are offered next to the main name.
      for (const auto& name : commands[child].names) subcommands += (subcommands.empty() ? "" : " ") + name;
    }
    for (const auto& flag : c.flags) {
      for (const auto& name : flag.names) flags += (flags.empty() ? "" : " ") + name;
    }
    candidates += fmt::format("    {})\n      subcommands={}\n      flags={}\n      ;;\n", DoubleQuoted(c.path),
                              DoubleQuoted(subcommands), DoubleQuoted(flags));
  }

  // Doubled braces print as one. The inserted pieces are not scanned for placeholders again, so
  // their shell braces stay single. The walk starts at 1 because COMP_WORDS[0] is the program.
  return fmt::format(
      "# bash completion for {program}\n"
      "# Load it with: source <({program} completion bash)\n"
      "\n"
      "{takesValue}"
      "\n"
      "{prefix}() {{\n"
      "  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "  [[ $cur == \"=\" ]] && cur=\"\"\n"
      "{walk}"
      "  COMPREPLY=()\n"
      "  # A flag's value: the shell's default (file names) completes it.\n"
      "  ((expect_value)) && return 0\n"
      "  local subcommands=\"\" flags=\"\"\n"
      "  case \"$cmd\" in\n"
      "{candidates}"
      "  esac\n"
      "  # Flags are offered once a dash is typed, or where there is nothing else.\n"
      "  local words=$subcommands\n"
      "  [[ $cur == -* || -z $subcommands ]] && words=$flags\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "\n"
      "complete -o default -F {prefix} {program}\n",
      fmt::arg("program", program), fmt::arg("prefix", prefix),
      fmt::arg("takesValue", TakesValueFunction(commands, prefix)),
      fmt::arg("walk", WalkWords(commands, prefix, "1", "\"${COMP_WORDS[i]}\"", "\"${COMP_WORDS[i + 1]}\"", "COMP_CWORD")),
      fmt::arg("candidates", candidates));
}

// Uses the same walk and lookup as the bash script, but fills arrays with described entries, and
// calls `_files` itself where a flag's value is expected.
std::string ZshCompletion(const CLI::App& root) {
  const std::string program = root.get_name();
  const std::string prefix = FunctionPrefix(program);
  // Keeps the program's dashes, unlike the helper's prefix, and serves as both the function name
  // and the file name suggested for $fpath.
  const std::string function = "_" + program;
  const auto commands = CompletionCommands(root);

  // _describe reads "name:description"; a colon in a name is escaped.
  auto entry = [](const std::string& name, const std::string& description) {
    std::string escaped;
    for (char c : name) {
      if (c == ':') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return SingleQuoted(escaped + ":" + description);
  };
  std::string candidates;
  for (const auto& c : commands) {
    std::string subcommands;
    std::string flags;
    for (size_t child : c.children) {
      for (const auto& name : commands[child].names) {
        // Every alias carries the description of the command it stands for.
        subcommands += "\n        " + entry(name, commands[child].description);
      }
    }
    for (const auto& flag : c.flags) {
      for (const auto& name : flag.names) flags += "\n        " + entry(name, flag.description);
    }
    candidates += fmt::format("    {})\n      subcommands=({})\n      flags=({})\n      ;;\n", DoubleQuoted(c.path),
                              subcommands, flags);
  }

  // The walk starts at 2 because zsh counts `words` from 1 and the first is the program. The
  // closing test serves both ways of loading: autoloaded from $fpath, the file runs as the
  // function's body and must call the function it has just defined; when sourced, it only
  // registers it.
  return fmt::format(
      "#compdef {program}\n"
      "# zsh completion for {program}\n"
      "# Load it with: source <({program} completion zsh)\n"
      "# or save it as {function} in a folder of $fpath.\n"
      "\n"
      "{takesValue}"
      "\n"
      "{function}() {{\n"
      "{walk}"
      "  if ((expect_value)); then\n"
      "    _files\n"
      "    return\n"
      "  fi\n"
      "  local -a subcommands flags\n"
      "  case \"$cmd\" in\n"
      "{candidates}"
      "  esac\n"
      "  # Flags are offered once a dash is typed, or where there is nothing else.\n"
      "  if [[ $PREFIX == -* || ${{#subcommands}} -eq 0 ]]; then\n"
      "    _describe -t options 'flag' flags\n"
      "  else\n"
      "    _describe -t commands 'command' subcommands\n"
      "  fi\n"
      "}}\n"
      "\n"
      "if [[ \"${{funcstack[1]}}\" == \"{function}\" ]]; then\n"
      "  {function} \"$@\"\n"
      "else\n"
      "  compdef {function} {program}\n"
      "fi\n",
      fmt::arg("program", program), fmt::arg("function", function),
      fmt::arg("takesValue", TakesValueFunction(commands, prefix)),
      fmt::arg("walk", WalkWords(commands, prefix, "2", "\"${words[i]}\"", "\"${words[i + 1]}\"", "CURRENT")),
      fmt::arg("candidates", candidates));
}

void AddCompletionCommand(CommandTree& tree, CLI::App& rootCmd) {
  CLI::App* completionCmd =
      tree.AddGroupCommand(rootCmd, "completion", "generate the autocompletion script for the specified shell");
  // The actions walk the tree when they run, so commands added after this call are in the scripts
  // too. The pointer stays valid as long as the tree, which also holds the actions, stays in
  // place.
  const CLI::App* root = &tree.Root();
  tree.AddCommand(*completionCmd, "bash", "generate the autocompletion script for bash",
                  [root](const Invocation& run) { return run.Out.Write(BashCompletion(*root)); });
  tree.AddCommand(*completionCmd, "zsh", "generate the autocompletion script for zsh",
                  [root](const Invocation& run) { return run.Out.Write(ZshCompletion(*root)); });
}

}  // namespace halvo::cli
