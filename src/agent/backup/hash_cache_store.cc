#include "agent/backup/hash_cache_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "agent/backup/hash_cache_format.h"
#include "common/atomic_file.h"
#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/logger.h"
#include "common/own_file.h"
#include "common/xxhash_file.h"

namespace halvo {

namespace {

constexpr const char* kFolderName = "hash-cache";
// Far more than the entries of millions of files take; what is larger is
// not a cache this agent wrote.
constexpr size_t kLargestCacheFile = 512 << 20;

std::string CacheFolder(const std::string& configFolder) { return JoinPath(configFolder, kFolderName); }

}  // namespace

std::string HashCachePath(const std::string& configFolder, const std::string& folder) {
  // Cleaned first, so spellings of a folder that clean to the same path share one file.
  return JoinPath(CacheFolder(configFolder), HashText(XXHashOf(CleanPath(folder))));
}

namespace {

// Reads the folder's cache file and hands its text to `decode`. Whatever
// lies in its place (a FIFO, a link to a device, a huge file) costs one line
// and a scan without the cache, never a held run.
Result<void> ReadHashCache(const std::string& configFolder, const std::string& folder,
                           const std::function<Result<void>(std::string_view text)>& decode) {
  Result<void> loaded;
  if (auto text = ReadOwnFile(HashCachePath(configFolder, folder), kLargestCacheFile); !text) {
    loaded = text.error().Is(Error::Kind::kNotFound) ? Error("there is none yet") : text.error();
  } else {
    loaded = decode(*text);
  }
  if (!loaded) Log().Info("not using the hash cache of folder %s: %s; hashing every file", folder, loaded.error().text());
  return loaded;
}

}  // namespace

Result<void> LoadHashCache(const std::string& configFolder, const std::string& folder, HashCache& into) {
  into.Clear();
  return ReadHashCache(configFolder, folder,
                       [&](std::string_view text) { return DecodeHashCache(text, CleanPath(folder), into); });
}

Result<void> SaveHashCache(const std::string& configFolder, const std::string& folder, const HashCache& cache) {
  Result<void> saved;
  const std::string dir = CacheFolder(configFolder);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    saved = ErrnoError("create " + dir, errno);
  } else {
    // Written as it is encoded: a million entries make some 30 MB of text.
    const std::string cleanFolder = CleanPath(folder);
    saved = WriteFileAtomically(HashCachePath(configFolder, folder), [&](const ContentSink& put) {
      EncodeHashCache(cleanFolder, cache, put);
    });
  }
  if (!saved) Log().Error("failed to save the hash cache of folder %s: %s", folder, saved.error().text());
  return saved;
}

HashedIdentities CachedIdentities(const std::string& configFolder, const std::string& folder,
                                  const TextMap<std::string>& listed) {
  HashedIdentities out(listed);
  auto read = ReadHashCache(configFolder, folder, [&](std::string_view text) {
    return VisitHashCache(text, CleanPath(folder),
                          [&](std::string_view path, const FileIdentity& identity, uint64_t, bool) {
                            out.Set(path, identity);
                          });
  });
  if (!read) out.Clear();
  return out;
}

void DistrustCachedHashes(const std::string& configFolder, const std::string& folder,
                          const std::vector<std::string>& relativePaths) {
  if (relativePaths.empty()) return;
  const std::unordered_set<std::string_view> distrusted(relativePaths.begin(), relativePaths.end());
  // Straight from the file into the cache to save, so that only one is held.
  HashCache kept;
  auto read = ReadHashCache(configFolder, folder, [&](std::string_view text) {
    return VisitHashCache(text, CleanPath(folder),
                          [&](std::string_view path, const FileIdentity& identity, uint64_t hash, bool racy) {
                            kept.Add(path, identity, hash, racy || distrusted.count(path) > 0);
                          });
  });
  if (!read) return;
  (void)SaveHashCache(configFolder, folder, kept);
}

void RemoveHashCache(const std::string& configFolder, const std::string& folder) {
  const std::string path = HashCachePath(configFolder, folder);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log().Error("failed to remove the hash cache of folder %s: %s", folder, ErrnoError("remove " + path, errno).text());
  }
}

}  // namespace halvo
