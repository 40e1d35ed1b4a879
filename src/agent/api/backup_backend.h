// What the API's handlers need of the backup engine. BackupService
// implements it; tests use a fake. Every call may come from several request
// threads at once, so implementations are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "records/backup_errors.h"
#include "records/folder_backup.h"

namespace halvo::api {

class BackupBackend {
 public:
  virtual ~BackupBackend() = default;
  // The device identity; fixed for the life of the backend.
  virtual std::string DeviceID() const = 0;
  virtual Result<std::vector<FolderBackup>> GetBackups() = 0;
  // Runs one backup of the folder to its end (or until ctx is cancelled).
  virtual Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                          const std::string& backupFolderPath, bool keepHistoryCopy,
                                          bool needRestart) = 0;
  // Stops a run under way; keep=false also forgets the folder's cached state.
  virtual Result<void> StopBackup(const std::string& clientFolderPath, bool keep) = 0;
  virtual void UpdateAuthentication(const std::string& token) = 0;
  // The failed files of the folder's last finished run.
  virtual BackupErrors LastRunErrors(const std::string& clientFolderPath) const = 0;
};

}  // namespace halvo::api
