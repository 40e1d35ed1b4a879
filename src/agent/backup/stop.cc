// Stopping a folder's running backup, and forgetting the folder.
#include "agent/backup/backup_service.h"
#include "agent/backup/paths.h"
#include "agent/events/catalogue.h"
#include "common/logger.h"

namespace halvo {

Result<void> BackupService::StopBackup(const std::string& clientFolderPath, bool keep) {
  const std::string folder = TrimOneTrailingSlash(clientFolderPath);

  std::optional<BackupSession> session;
  {
    std::lock_guard lock(backupSessionsMu);
    if (auto it = backupSessions.find(folder); it != backupSessions.end()) session = it->second;
  }
  if (session) {
    Log().Info("stopping backup in progress for folder %s", folder);
    if (session->cancel) session->cancel();
    if (session->eventPropertyMap) session->eventPropertyMap->Store(PropertyTypeInProgress.Name, std::string("false"));
  }

  if (!keep) {
    {
      std::lock_guard lock(configMu);
      if (auto device = Config.BackupSettings.find(deviceID_); device != Config.BackupSettings.end()) {
        device->second.erase(folder);
      }
    }
    std::lock_guard lock(folderStatsMu);
    folderSizes.erase(folder);
    folderCounts.erase(folder);
  }
  {
    std::lock_guard lock(clientBackupFoldersLastChangeMu);
    clientBackupFoldersLastChangeTimeStamps.erase(folder);
  }
  {
    std::lock_guard lock(backupSessionsMu);
    // Only the entry that was stopped: a run registered meanwhile stays.
    if (auto it = backupSessions.find(folder); it != backupSessions.end() && session && it->second.runID == session->runID) {
      backupSessions.erase(it);
    }
  }
  return Ok();
}

}  // namespace halvo
