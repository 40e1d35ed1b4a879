// Help and usage texts of the command tree: the parser's layout, with the
// whole command path on the usage line and the options a command inherits
// from its parents listed as "Global Options".
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace halvo::cli {

class CommandFormatter : public CLI::Formatter {
 public:
  CommandFormatter();

  // Help without the description: what follows an error.
  std::string UsageText(const CLI::App* app) const;

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_footer(const CLI::App* app) const override;
};

// "halvo-client-backup-cli backups list": the names from the root down.
std::string CommandPath(const CLI::App* app);

}  // namespace halvo::cli
