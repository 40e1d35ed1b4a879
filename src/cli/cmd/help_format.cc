#include "cli/cmd/help_format.h"

#include <vector>

namespace halvo::cli {

namespace {

// The parser's sections each bring their own empty lines; one between
// sections is enough.
std::string OneEmptyLineAtMost(std::string text) {
  size_t at;
  while ((at = text.find("\n\n\n")) != std::string::npos) text.erase(at, 1);
  return text;
}

}  // namespace

CommandFormatter::CommandFormatter() { column_width(32); }

std::string CommandFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  return OneEmptyLineAtMost(Formatter::make_help(app, std::move(name), mode));
}

std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

std::string CommandFormatter::UsageText(const CLI::App* app) const {
  return OneEmptyLineAtMost(make_usage(app, CommandPath(app)) + make_positionals(app) +
                            make_groups(app, CLI::AppFormatMode::Normal) +
                            make_subcommands(app, CLI::AppFormatMode::Normal) + "\n" + make_footer(app));
}

// Positional arguments are accepted and ignored, so the usage line does not
// advertise them.
std::string CommandFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = get_label("Usage") + ": " + name;
  if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) {
    usage += " [" + get_label("OPTIONS") + "]";
  }
  if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_disabled() && !sub->get_name().empty(); })
           .empty()) {
    usage += " [" + get_label("SUBCOMMAND") + "]";
  }
  return usage + "\n";
}

std::string CommandFormatter::make_footer(const CLI::App* app) const {
  std::vector<const CLI::Option*> inherited;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    for (const CLI::Option* opt : p->get_options()) {
      if (opt->nonpositional() && opt != p->get_help_ptr() && !opt->get_group().empty()) inherited.push_back(opt);
    }
  }
  std::string footer;
  if (!inherited.empty()) {
    footer = make_group("Global Options", false, inherited);
    // The group starts with an empty line, and one already precedes the footer.
    if (!footer.empty() && footer.front() == '\n') footer.erase(0, 1);
  }
  return footer + Formatter::make_footer(app);
}

}  // namespace halvo::cli
