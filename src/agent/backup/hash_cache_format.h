// The hash cache as a file: a header (what the file is, its format version
// and the folder it belongs to), the entries, and an XXH64 of everything
// before it. Entries are stored against the one before them (the path's
// common beginning, the times and inode as differences, the device only
// when it changes), so a cache of a million files takes a few tens of MB.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/backup/hash_cache.h"
#include "common/result.h"

namespace halvo {

inline constexpr uint32_t kHashCacheFormat = 1;

// The file's text for the cache of `folder` (see HashCache::ForEach for
// which entries).
std::string EncodeHashCache(const std::string& folder, const HashCache& cache);
// The same text handed to `write` in pieces of some hundred KB, for a file
// that is written without the text of a million entries held whole.
void EncodeHashCache(const std::string& folder, const HashCache& cache,
                     const std::function<void(std::string_view piece)>& write);

// Fills `into` (cleared first, and left empty on failure) from a file's
// text. Any fault is an error that says what is wrong with the file: not
// a cache file, another format, another folder, a failed checksum, a
// damaged entry.
Result<void> DecodeHashCache(std::string_view text, const std::string& folder, HashCache& into);

// One stored entry as the file holds it; `path` is valid during the call.
using HashCacheVisitor =
    std::function<void(std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy)>;

// Calls `visit` for each entry of a file's text in the file's order, with
// nothing held beyond the entry at hand, after the same checks of the header
// and the checksum as DecodeHashCache; an entry found damaged ends the visit
// with its error, after the entries before it were visited.
Result<void> VisitHashCache(std::string_view text, const std::string& folder, const HashCacheVisitor& visit);

}  // namespace halvo
