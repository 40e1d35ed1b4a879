// `ui`: the address of the agent's status page, with the API key in the
// fragment (which the browser keeps to itself), printed and opened in the
// browser through a forwarding page (see forwarding_page.h).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "cli/cmd/command_tree.h"
#include "common/result.h"

namespace halvo::cli {

struct UIFlags {
  bool NoOpen = false;
};

void AddUICommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group);

// serviceURL + "/ui/#key=" + the key, percent-encoded.
std::string StatusPageURL(const std::string& serviceURL, const std::string& key);

// The first of the openers ("xdg-open", then "open") found as an executable
// file in a folder of `path` (PATH's form).
std::optional<std::string> FindOpener(const std::string& path);

}  // namespace halvo::cli
