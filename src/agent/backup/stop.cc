// Stopping a folder's running or waiting backup, and forgetting the folder.
#include "agent/backup/backup_service.h"
#include "agent/backup/hash_cache_store.h"
#include "agent/backup/paths.h"
#include "agent/events/catalogue.h"
#include "common/logger.h"

namespace halvo {

Result<void> BackupService::StopBackup(const std::string& clientFolderPath, bool keep) {
  const std::string folder = FolderKey(clientFolderPath);

  // A run of the folder that waits for a worker never starts, and one that a
  // worker has taken but not yet registered never begins.
  runQueue_->Drop(folder);
  std::optional<BackupSession> session = sessions_.Find(folder);
  if (session) {
    Log().Info("stopping backup in progress for folder %s", folder);
    if (session->cancel) session->cancel();
    if (session->eventPropertyMap) session->eventPropertyMap->Store(PropertyTypeInProgress.Name, std::string("false"));
  }

  if (!keep) {
    config_->Forget(deviceID_, folder);
    listing_.Forget(folder);
    leftOutRules_.Forget(folder);
    if (!env_.settings.ConfigFolder.empty()) RemoveHashCache(env_.settings.ConfigFolder, folder);
  }
  triggers_.Forget(folder);
  // Only the entry that was stopped: a run registered meanwhile stays.
  if (session) sessions_.Remove(folder, session->runID);
  return Ok();
}

}  // namespace halvo
