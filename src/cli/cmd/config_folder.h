// Where the agent keeps its configuration by default, so that the CLI finds
// the agent's api-key file without being told.
#pragma once

#include <string>

namespace halvo::cli {

// The user's configuration home: XDG_CONFIG_HOME when it is an absolute path
// (a leading "~" or "$HOME" stands for the home folder), otherwise the
// platform's folder below the home folder (".config" on Linux, "Library/
// Application Support" on macOS). The home folder is HOME, or "/" when HOME
// is empty or unset. Null arguments stand for unset variables.
std::string UserConfigHome(const char* xdgConfigHome, const char* home);

// UserConfigHome of the process environment joined with "halvo-client-backup".
std::string DefaultConfigFolder();

}  // namespace halvo::cli
