// The local API's view of the backup service.
#pragma once

#include <memory>

#include "agent/api/backup_backend.h"
#include "agent/backup/backup_service.h"

namespace halvo {

class BackupServiceBackend : public api::BackupBackend {
 public:
  explicit BackupServiceBackend(std::shared_ptr<BackupService> service) : service_(std::move(service)) {}

  std::string DeviceID() const override { return service_->deviceID(); }
  Result<std::vector<FolderBackup>> GetBackups() override { return service_->GetBackups(); }
  Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                  const std::string& backupFolderPath, bool keepHistoryCopy,
                                  bool needRestart) override {
    return service_->StartBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart);
  }
  Result<void> StopBackup(const std::string& clientFolderPath, bool keep) override {
    return service_->StopBackup(clientFolderPath, keep);
  }
  void UpdateAuthentication(const std::string& token) override { service_->UpdateAuthentication(token); }
  BackupErrors LastRunErrors(const std::string& clientFolderPath) const override {
    return service_->LastRunErrors(clientFolderPath);
  }

 private:
  std::shared_ptr<BackupService> service_;
};

}  // namespace halvo
