// The local API's view of the backup service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/api/backup_backend.h"
#include "agent/backup/backup_service.h"

namespace halvo {

class BackupServiceBackend : public api::BackupBackend {
 public:
  // `beforeRun`, when set, is called with the folder before each run that
  // the API starts, and the run waits for it: the watcher watches a folder
  // added or resumed before its first scan begins, so no change after the
  // scan goes unseen. A queued run calls it on its run worker, when its turn
  // has come.
  using BeforeRun = std::function<void(const Context& ctx, const std::string& clientFolderPath)>;
  explicit BackupServiceBackend(std::shared_ptr<BackupService> service, BeforeRun beforeRun = nullptr)
      : service_(std::move(service)), beforeRun_(std::move(beforeRun)) {}

  std::string DeviceID() const override { return service_->deviceID(); }
  Result<std::vector<FolderBackup>> GetBackups() override { return service_->GetBackups(); }
  Result<std::shared_ptr<const FolderListing>> Listing() override { return service_->Listing(); }
  Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                  const std::string& backupFolderPath, bool keepHistoryCopy,
                                  bool needRestart) override {
    if (beforeRun_) beforeRun_(ctx, clientFolderPath);
    return service_->StartBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart);
  }
  void QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath, const std::string& backupFolderPath,
                          bool keepHistoryCopy, bool needRestart,
                          std::function<void(const Result<void>&)> done) override {
    BackupService::QueuedRunHooks hooks;
    if (beforeRun_) {
      hooks.beforeStart = [beforeRun = beforeRun_, clientFolderPath](const Context& c) {
        beforeRun(c, clientFolderPath);
      };
    }
    hooks.done = std::move(done);
    service_->QueueBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart,
                                 std::move(hooks));
  }
  Result<void> StopBackup(const std::string& clientFolderPath, bool keep) override {
    return service_->StopBackup(clientFolderPath, keep);
  }
  void UpdateAuthentication(const std::string& token) override { service_->UpdateAuthentication(token); }
  BackupErrors LastRunErrors(const std::string& clientFolderPath) const override {
    return service_->LastRunErrors(clientFolderPath);
  }
  DeviceStatus GetDeviceStatus() const override { return DeviceStatusOf(service_->deviceState().Get()); }

 private:
  std::shared_ptr<BackupService> service_;
  BeforeRun beforeRun_;
};

}  // namespace halvo
