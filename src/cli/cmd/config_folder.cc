/*
 * Works out the default configuration folder from the environment. DefaultConfigFolder reads the
 * variables, while UserConfigHome decides from its arguments alone.
 */
#include "cli/cmd/config_folder.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/platform/config_home.h"

namespace halvo::cli {
namespace {

// Replaces a leading `prefix` that is the whole first path element.
bool ReplaceLeading(std::string& path, std::string_view prefix, const std::string& home) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // "~/cfg" matches but "~bob" does not, because the prefix must end at a slash or at the end of
  // the path.
  if (path.size() > prefix.size() && path[prefix.size()] != '/') return false;
  std::string rest = path.substr(prefix.size());
  // The slash is dropped first, since joining an absolute path would discard `home`.
  path = rest.empty() ? home : (std::filesystem::path(home) / rest.substr(1)).string();
  return true;
}

}  // namespace

std::string UserConfigHome(const char* xdgConfigHome, const char* home) {
  std::string homeFolder = (home != nullptr && *home != '\0') ? home : "/";
  if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') {
    std::string configHome = xdgConfigHome;
    if (!ReplaceLeading(configHome, "~", homeFolder)) ReplaceLeading(configHome, "$HOME", homeFolder);
    // A value that is still relative is ignored and the platform's folder is used.
    if (std::filesystem::path(configHome).is_absolute()) return configHome;
  }
  return platform::PlatformConfigHome(homeFolder);
}

std::string DefaultConfigFolder() {
  auto home = std::filesystem::path(UserConfigHome(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  return (home / "halvo-client-backup").string();
}

}  // namespace halvo::cli
