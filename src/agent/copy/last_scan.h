// The folder as the agent last scanned it: its hash cache, read without
// changing it.
#pragma once

#include <string>

#include "agent/backup/hash_cache.h"
#include "common/result.h"

namespace halvo::copy {

// Fills `into` with the folder's last scan. None yet is the error "folder
// ... has not been scanned yet: it is scanned at the first backup run".
Result<void> LoadLastScan(const std::string& configFolder, const std::string& folder, HashCache& into);

}  // namespace halvo::copy
