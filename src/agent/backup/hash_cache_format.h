// The hash cache as a file: a header (what the file is, its format version
// and the folder it belongs to), the entries, and an XXH64 of everything
// before it. Entries are stored against the one before them (the path's
// common beginning, the times and inode as differences, the device only
// when it changes), so a cache of a million files takes a few tens of MB.
#pragma once

#include <string>
#include <string_view>

#include "agent/backup/hash_cache.h"
#include "common/result.h"

namespace halvo {

inline constexpr uint32_t kHashCacheFormat = 1;

// The file's text for the cache of `folder` (see HashCache::ForEach for
// which entries).
std::string EncodeHashCache(const std::string& folder, const HashCache& cache);

// Fills `into` (cleared first, and left empty on failure) from a file's
// text. Any fault is an error that says what is wrong with the file: not
// a cache file, another format, another folder, a failed checksum, a
// damaged entry.
Result<void> DecodeHashCache(std::string_view text, const std::string& folder, HashCache& into);

}  // namespace halvo
