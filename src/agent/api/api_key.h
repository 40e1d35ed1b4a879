// The agent's local API key: every request to the control API must carry
// it in its Authorization header, so that neither another local program nor
// a web page in the user's browser can drive the agent.
#pragma once

#include <string>
#include <string_view>

#include "agent/api/openapi_request_validator.h"
#include "common/result.h"

namespace halvo::api {

inline constexpr const char* kAPIKeyEnv = "HALVO_CLIENT_BACKUP_API_KEY";
inline constexpr const char* kAPIKeyFileName = "api-key";

// The key: $HALVO_CLIENT_BACKUP_API_KEY when set and not empty, otherwise
// the content (white space trimmed) of <configFolder>/api-key. A missing
// file is created, mode 0600, with 32 random bytes as 64 hex digits; an
// existing file is never rewritten. An empty key is an error. The key is
// never logged, and no error text contains it.
Result<std::string> LoadOrCreateAPIKey(const std::string& configFolder);

// Compares in time that depends only on the length of `expected`.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

// Accepts a request when the apiKey scheme's header (or query parameter)
// occurs once and equals `key`.
openapi::AuthenticationFunc APIKeyAuthenticator(std::string key);

}  // namespace halvo::api
