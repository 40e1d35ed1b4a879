// The engine's remote definitions, held in memory only: no configuration
// file is read or written. Creating a remote under a name in use replaces
// the earlier definition; copies look their remote up by name when they
// start, so each uses the definition current at that moment.
// All functions are thread-safe.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace halvo::remote {

struct RemoteConfig {
  std::string name;
  std::string type;                               // "webdav"
  std::map<std::string, std::string> parameters;  // "url"
};

// Defines remote `name` of `type`. Only "webdav" with the single parameter
// "url" (an http or https URL) is supported; anything else is an error and
// leaves the registry unchanged.
Result<RemoteConfig> CreateRemote(const std::string& name, const std::string& type,
                                  const std::map<std::string, std::string>& params);

// The current definition of `name`, or an error when there is none.
Result<RemoteConfig> FindRemote(const std::string& name);

}  // namespace halvo::remote
