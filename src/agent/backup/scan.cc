// The scan stage: every regular file of the folder with its size, then with
// its content hash, and the folder's count and size for the status listing.
#include <algorithm>

#include "agent/backup/backup_service.h"
#include "agent/events/catalogue.h"
#include "common/fs_walk.h"

namespace halvo {

BackupService::ScanResult BackupService::scan(const Context& ctx, const std::string& clientFolderPath,
                                              const std::shared_ptr<PropertyMap>& eventProperties) {
  const int limit = settings_.scanThrottling;
  ScanResult result;
  eventProperties->Store(PropertyTypeStage.Name, FolderBackupSessionStage::kScan);
  publish(ctx, EventTypeRunBackupProgress);

  // Room for as many files as the last scan found (and below, for as many
  // hashes as there are sizes) spares the maps their growing by rehashing.
  result.sizes.reserve(static_cast<size_t>(std::max<int64_t>(folderCount(clientFolderPath).value_or(0), 0)));
  // Both walks leave out the same: the rules are read once per run.
  const auto leftOut = LeftOutRules(clientFolderPath);
  result.err = FileSizes(ctx, clientFolderPath, limit, nullptr, result.sizes, leftOut.get());
  if (!result.err) return result;

  int64_t total = 0;
  for (const auto& [path, size] : result.sizes) total += size;
  int64_t count = static_cast<int64_t>(result.sizes.size());
  folderStats.With([&](FolderStats& t) {
    t.folderCounts[clientFolderPath] = count;
    t.folderSizes[clientFolderPath] = total;
  });

  eventProperties->Store(PropertyTypeClientFolderCount.Name, std::to_string(folderCount(clientFolderPath).value_or(0)));
  eventProperties->Store(PropertyTypeClientFolderSize.Name, std::to_string(folderSize(clientFolderPath).value_or(0)));
  eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(count));
  publish(ctx, EventTypeRunBackupProgress);

  FileHashMap hashes;
  hashes.reserve(result.sizes.size());
  result.err = FileHashes(ctx, clientFolderPath, limit,
                          [&](const std::string&) { eventProperties->Decrement(PropertyTypeRemainingCount.Name); },
                          hashes, leftOut.get());
  result.hashes = std::move(hashes);
  return result;
}

}  // namespace halvo
