// The hash caches of the configured folders in the agent's config folder:
// <config-folder>/hash-cache/<XXH64 of the folder's clean path>, one file per
// folder path, whichever device's table names it (a cache is about local
// files only). Loading, saving and removing each log their own line and
// never fail a run.
#pragma once

#include <string>
#include <vector>

#include "agent/backup/hash_cache.h"
#include "agent/backup/hashed_identities.h"
#include "common/result.h"
#include "common/text_map.h"

namespace halvo {

std::string HashCachePath(const std::string& configFolder, const std::string& folder);

// Fills `into` with the folder's cache. A cache that cannot be used, for
// whatever reason (none yet included), leaves `into` empty, is logged as
// one information line and returned as the error.
Result<void> LoadHashCache(const std::string& configFolder, const std::string& folder, HashCache& into);

// Writes the cache in place of the folder's old one, atomically; a failure
// (a read-only or full config folder) is logged as one error line and
// returned, and the old cache stays as it was.
Result<void> SaveHashCache(const std::string& configFolder, const std::string& folder, const HashCache& cache);

// What the folder's cache holds of the files named in `listed` (relative
// path keys, which must outlive the result): each one's identity when it was
// hashed. Empty without a usable cache. The cache is read entry by entry,
// never held whole beside the list.
HashedIdentities CachedIdentities(const std::string& configFolder, const std::string& folder,
                                  const TextMap<std::string>& listed);

// Marks the cache's entries of the files "hash again next time": their
// hashes are trusted by no later scan. Paths it does not hold are skipped.
void DistrustCachedHashes(const std::string& configFolder, const std::string& folder,
                          const std::vector<std::string>& relativePaths);

// Removes the folder's cache; none there is no error. A failure is logged.
void RemoveHashCache(const std::string& configFolder, const std::string& folder);

}  // namespace halvo
