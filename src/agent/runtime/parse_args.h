// The agent's command line and environment: fills AgentSettings() and the
// process-wide logger, checks the required values and creates the
// configuration folder. Ends the process on -h/-v (0), a failed check (1) or a
// rejected command line (2).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace halvo {

// `claimConfigFolder`, when set, is called with the config folder once it
// exists and before anything else is touched: the log files are rotated and
// opened only after it returns, so it may end the process and leave them as
// they were.
void parseArgs(int argc, char** argv, const std::function<void(const std::string&)>& claimConfigFolder = {});

// The default --config-folder: the user's configuration home joined with
// "halvo-client-backup". On Linux the home is XDG_CONFIG_HOME when it is an
// absolute path (a leading "~" or "$HOME" stands for the home folder), else
// $HOME/.config; on macOS it is $HOME/Library/Application Support. HOME
// empty stands for "/".
std::string DefaultConfigFolder(const std::optional<std::string>& xdgConfigHome, const std::string& home);

// A decimal integer with an optional sign, as the environment and --port take
// it; nullopt when the text is not one.
std::optional<long long> ParseDecimal(const std::string& text);

// The throttling value an environment text gives: the parsed number when it is
// at least 1, otherwise the fallback.
int ThrottlingFromEnv(const char* value, int fallback);

}  // namespace halvo
