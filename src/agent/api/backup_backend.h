// What the API's handlers need of the backup engine. BackupService
// implements it; tests use a fake. Every call may come from several request
// threads at once, so implementations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "records/backup_errors.h"
#include "records/device_status.h"
#include "records/folder_backup.h"
#include "records/folder_listing.h"

namespace halvo::api {

class BackupBackend {
 public:
  virtual ~BackupBackend() = default;
  // The device identity; fixed for the life of the backend.
  virtual std::string DeviceID() const = 0;
  virtual Result<std::vector<FolderBackup>> GetBackups() = 0;
  // The same listing with its records shared between listings (see
  // FolderListing), which spares the answer's text being made again for
  // what has not changed. By default every record of GetBackups is new.
  virtual Result<std::shared_ptr<const FolderListing>> Listing() {
    auto list = GetBackups();
    if (!list) return list.error();
    return ShareUnchanged(std::move(*list), nullptr);
  }
  // Runs one backup of the folder to its end (or until ctx is cancelled).
  virtual Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                          const std::string& backupFolderPath, bool keepHistoryCopy,
                                          bool needRestart) = 0;
  // Hands one backup of the folder to the engine and returns at once: the
  // run starts when the engine has room for it, and takes no thread of the
  // caller's. `done` hears once how the run ended (no error when it never
  // began: refused, or dropped by a stop).
  virtual void QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                  const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart,
                                  std::function<void(const Result<void>&)> done) = 0;
  // Stops a run under way or waiting; keep=false also forgets the folder's
  // cached state.
  virtual Result<void> StopBackup(const std::string& clientFolderPath, bool keep) = 0;
  virtual void UpdateAuthentication(const std::string& token) = 0;
  // The failed files of the folder's last finished run.
  virtual BackupErrors LastRunErrors(const std::string& clientFolderPath) const = 0;
  // Whether the device answers the agent's calls.
  virtual DeviceStatus GetDeviceStatus() const = 0;
};

}  // namespace halvo::api
