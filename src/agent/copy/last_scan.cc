#include "agent/copy/last_scan.h"

#include "agent/backup/hash_cache_format.h"
#include "agent/backup/hash_cache_store.h"
#include "common/clean_path.h"
#include "common/own_file.h"

namespace halvo::copy {

namespace {

// As large as a scan takes its cache: larger is not a cache the agent wrote.
constexpr size_t kLargestScanFile = 512 << 20;

}  // namespace

Result<void> LoadLastScan(const std::string& configFolder, const std::string& folder, HashCache& into) {
  into.Clear();
  // Read as the scan reads it: no link followed, no FIFO waited on.
  auto text = ReadOwnFile(HashCachePath(configFolder, folder), kLargestScanFile);
  if (!text) {
    if (text.error().Is(Error::Kind::kNotFound)) {
      return Error("folder " + folder + " has not been scanned yet: it is scanned at the first backup run");
    }
    return text.error().Wrap("read the last scan of folder " + folder);
  }
  if (auto decoded = DecodeHashCache(*text, CleanPath(folder), into); !decoded) {
    return decoded.error().Wrap("read the last scan of folder " + folder);
  }
  return Ok();
}

}  // namespace halvo::copy
