// The handler set of the local control API: turns its operations into
// calls on the configuration store and the backup engine.
//
// Thread-safe: handlers run on many request threads at once and take no
// lock of their own (the configuration store and the backend guard their
// state). Start requests leave their backup run in `tasks`, which the
// handler set shares with whoever owns it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/background_tasks.h"
#include "agent/api/backup_backend.h"
#include "agent/api/server_interface.h"

namespace halvo::api {

class api : public ServerInterface {
 public:
  api(std::shared_ptr<BackupBackend> backend, std::shared_ptr<BackgroundTasks> tasks);

  HandlerResult GetBackups(RequestContext& ctx, const GetBackupsParams& params) override;
  HandlerResult StartBackup(RequestContext& ctx) override;
  HandlerResult StopBackup(RequestContext& ctx, const StopBackupParams& params) override;
  HandlerResult UpdateAccessToken(RequestContext& ctx) override;
  HandlerResult GetBackupErrors(RequestContext& ctx, const GetBackupErrorsParams& params) override;

  // Copied from the backend when the handler set is made.
  const std::string deviceID;

 private:
  std::shared_ptr<BackupBackend> backend_;
  std::shared_ptr<BackgroundTasks> tasks_;
};

std::shared_ptr<ServerInterface> newAPI(std::shared_ptr<BackupBackend> backend, std::shared_ptr<BackgroundTasks> tasks);

// Every query parameter name with its first value ("a" alone maps to "").
std::map<std::string, std::string> PropertiesFromQueryParams(const RequestContext& ctx);

}  // namespace halvo::api
