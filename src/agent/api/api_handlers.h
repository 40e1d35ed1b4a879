// The handler set of the local control API: turns its operations into
// calls on the configuration store and the backup engine.
//
// Thread-safe: handlers run on many request threads at once and take no
// lock of their own but the listing answer's (the configuration store and
// the backend guard their state). Start requests queue their backup run with the backend, which
// runs it on workers of its own: no request makes a thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/api/backup_backend.h"
#include "agent/api/listing_answer.h"
#include "agent/api/server_interface.h"
#include "agent/remote/upload_limit_setting.h"
#include "agent/runtime/config_store.h"

namespace halvo::api {

class api : public ServerInterface {
 public:
  api(std::shared_ptr<BackupBackend> backend, std::shared_ptr<ConfigStore> config,
      std::shared_ptr<remote::UploadLimitSetting> uploadLimit);

  HandlerResult GetBackups(RequestContext& ctx, const GetBackupsParams& params) override;
  HandlerResult StartBackup(RequestContext& ctx) override;
  HandlerResult StopBackup(RequestContext& ctx, const StopBackupParams& params) override;
  HandlerResult UpdateAccessToken(RequestContext& ctx) override;
  HandlerResult GetBackupErrors(RequestContext& ctx, const GetBackupErrorsParams& params) override;
  HandlerResult GetUploadLimit(RequestContext& ctx) override;
  HandlerResult SetUploadLimit(RequestContext& ctx) override;
  HandlerResult GetDevice(RequestContext& ctx) override;

  // Copied from the backend when the handler set is made.
  const std::string deviceID;

 private:
  std::shared_ptr<BackupBackend> backend_;
  std::shared_ptr<ConfigStore> config_;
  std::shared_ptr<remote::UploadLimitSetting> uploadLimit_;
  ListingAnswer listingAnswer_;
};

std::shared_ptr<ServerInterface> newAPI(std::shared_ptr<BackupBackend> backend, std::shared_ptr<ConfigStore> config,
                                        std::shared_ptr<remote::UploadLimitSetting> uploadLimit);

// Every query parameter name with its first value ("a" alone maps to "").
std::map<std::string, std::string> PropertiesFromQueryParams(const RequestContext& ctx);

}  // namespace halvo::api
