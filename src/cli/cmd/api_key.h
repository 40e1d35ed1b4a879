// The key of the agent's local API, which every request carries in its
// Authorization header.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace halvo::cli {

inline constexpr const char* kAPIKeyEnvironment = "HALVO_CLIENT_BACKUP_API_KEY";
inline constexpr const char* kAPIKeyFileName = "api-key";

// The key from, in this order: `flagValue` when not empty; the environment
// variable HALVO_CLIENT_BACKUP_API_KEY when set and not empty; the file
// "api-key" in `configFolder`, trimmed of white space. No key anywhere (no
// file, or an empty one) is nullopt. A key file that exists but cannot be
// read is an error, so that the user learns why the agent refuses the call.
Result<std::optional<std::string>> FindAPIKey(const std::string& flagValue, const std::string& configFolder);

}  // namespace halvo::cli
