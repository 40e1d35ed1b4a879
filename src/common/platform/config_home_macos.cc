/*
 * Builds the path by joining strings only; the folder may not exist.
 */
#include <filesystem>

#include "common/platform/config_home.h"

namespace halvo::platform {

std::string PlatformConfigHome(const std::string& home) {
  return (std::filesystem::path(home) / "Library" / "Application Support").string();
}

}  // namespace halvo::platform
