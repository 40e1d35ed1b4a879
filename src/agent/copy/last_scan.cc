#include "agent/copy/last_scan.h"

#include "agent/backup/hash_cache_format.h"
#include "agent/backup/hash_cache_store.h"
#include "common/atomic_file.h"
#include "common/clean_path.h"

namespace halvo::copy {

Result<void> LoadLastScan(const std::string& configFolder, const std::string& folder, HashCache& into) {
  into.Clear();
  auto text = ReadWholeFile(HashCachePath(configFolder, folder));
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
