// The scan stage: every regular file of the folder with its size and its
// content hash, and the folder's count and size for the status listing.
// The folder's hash cache spares reading the files unchanged since the last
// scan; it is saved after a scan that went through and let go before the
// server check.
#include <algorithm>
#include <set>

#include "agent/backup/backup_run.h"
#include "agent/backup/hash_cache_store.h"
#include "agent/events/catalogue.h"
#include "common/clean_path.h"
#include "common/fs_walk.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/utf8.h"

namespace halvo {

BackupRun::ScanResult BackupRun::scan(const Context& ctx) {
  const std::string& clientFolderPath = in_.folder;
  const std::shared_ptr<PropertyMap>& eventProperties = in_.props;
  const int limit = env_.settings.scanThrottling;
  const std::string& configFolder = env_.settings.ConfigFolder;
  ScanResult result;
  eventProperties->Store(PropertyTypeStage.Name, FolderBackupSessionStage::kScan);
  publish(ctx, EventTypeRunBackupProgress);

  // Without a config folder (some tests, tools) there is no cache.
  HashCache cache(env_.hashCache);
  KnownHashes* known = configFolder.empty() ? nullptr : &cache;
  if (known) (void)LoadHashCache(configFolder, clientFolderPath, cache);
  cache.BeginScan();

  // Room for as many files as the last scan found spares the maps their
  // growing by rehashing.
  const auto lastCount = static_cast<size_t>(std::max<int64_t>(in_.lastCount, 0));
  result.sizes.reserve(lastCount);
  if (cache.size() == 0) cache.Reserve(lastCount);
  // The rules are read once per run. What they leave out is never walked,
  // so it never reaches the cache either.
  auto filter = env_.leftOutRules(clientFolderPath);
  // Sending the folder without the rules it has would send what they meant
  // to leave out.
  if (filter->Rules() && filter->Rules()->FileError()) {
    result.err = Error(*filter->Rules()->FileError());
    return result;
  }
  const RunFilter leftOut(std::move(filter));
  std::set<std::string> reported;
  auto reportNames = [&] { reportNotUTF8(ctx, leftOut.NotUTF8(), reported); };
  // One walk: every file's size, and the hash of each that the cache holds
  // for its status now; only the others are read below, without a walk.
  FileHashMap hashes;
  hashes.reserve(lastCount);
  FilesToRead toRead;
  result.err = FileSizesSettlingHashes(ctx, clientFolderPath, limit, nullptr, result.sizes, hashes, toRead, &leftOut,
                                       known);
  reportNames();
  if (!result.err) return result;

  int64_t total = 0;
  for (const auto& [path, size] : result.sizes) total += size;
  int64_t count = static_cast<int64_t>(result.sizes.size());
  if (in_.scanned) in_.scanned(count, total);

  eventProperties->Store(PropertyTypeClientFolderCount.Name, std::to_string(count));
  eventProperties->Store(PropertyTypeClientFolderSize.Name, std::to_string(total));
  eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(count));
  publish(ctx, EventTypeRunBackupProgress);

  auto countDown = [&](const std::string&) { eventProperties->Decrement(PropertyTypeRemainingCount.Name); };
  // The files the cache settled count down as the ones read do, one by one.
  const std::string none;
  for (size_t i = 0; i < hashes.size(); ++i) countDown(none);
  result.err = HashFilesToRead(ctx, clientFolderPath, limit, countDown, result.sizes, toRead, hashes, known);
  if (auto stale = cache.StaleEntry(); result.err && stale) {
    // The file system's times did not tell a change: no cached hash of the
    // folder can be trusted.
    Log().Error("hash cache entry for %s was stale; hashing every file of the folder again",
                JoinPath(CleanPath(clientFolderPath), *stale));
    cache.DistrustAll();
    hashes.clear();
    hashes.reserve(result.sizes.size());
    toRead.resize(result.sizes.size());
    for (size_t i = 0; i < toRead.size(); ++i) toRead[i] = static_cast<uint32_t>(i);
    eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(count));
    result.err = HashFilesToRead(ctx, clientFolderPath, limit, countDown, result.sizes, toRead, hashes, known);
  }
  // A stopped run saves nothing: the stop may have removed the folder. A
  // cache found as it was is not written again.
  if (known && result.err && !ctx.Done()) {
    result.cacheCurrent = cache.Unchanged() || SaveHashCache(configFolder, clientFolderPath, cache).has_value();
  }
  reportNames();
  result.hashes = std::move(hashes);
  return result;
}

// A name that is not UTF-8 cannot reach the device as it is: the entry is
// left out, and said once per run. A folder full of such names (an old archive)
// gets its first lines and one line for the rest, not a line and an event
// for each of thousands of files at every run.
void BackupRun::reportNotUTF8(const Context& ctx, const std::map<std::string, bool>& names,
                              std::set<std::string>& reported) {
  const std::string& folder = in_.folder;
  constexpr size_t kMostNamedPerRun = 100;
  int64_t more = 0;
  auto tell = [&](const std::string& message) {
    Log().Error("%s", message);
    publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}});
  };
  for (const auto& [relativePath, isDirectory] : names) {
    if (!reported.insert(relativePath).second) continue;
    if (reported.size() > kMostNamedPerRun) {
      ++more;
      continue;
    }
    const std::string path = EscapeInvalidUTF8(JoinPath(CleanPath(folder), relativePath));
    tell(isDirectory ? Sprintf("skipping directory %s and everything in it: the name is not valid UTF-8", path)
                     : Sprintf("skipping file %s: the name is not valid UTF-8", path));
  }
  if (more > 0) {
    tell(Sprintf("skipping %d more entries of %s: their names are not valid UTF-8", more,
                 EscapeInvalidUTF8(CleanPath(folder))));
  }
}

}  // namespace halvo
