/*
 * Joins the home folder with the macOS folder for per-user application configuration.
 */
#include <filesystem>

#include "cli/cmd/config_folder.h"

namespace halvo::cli {

std::string PlatformConfigHome(const std::string& home) {
  return (std::filesystem::path(home) / "Library" / "Application Support").string();
}

}  // namespace halvo::cli
