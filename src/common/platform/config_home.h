// Where this system keeps a user's application settings, when the user has
// not chosen a folder (XDG_CONFIG_HOME is read by the callers, on every
// system, before this).
#pragma once

#include <string>

namespace halvo::platform {

// The settings home below the user's home folder `home`: "<home>/.config"
// on Linux, "<home>/Library/Application Support" on macOS.
std::string PlatformConfigHome(const std::string& home);

}  // namespace halvo::platform
