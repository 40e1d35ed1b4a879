#include "agent/api/api_handlers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <cstring>

#include "agent/events/property_map.h"
#include "agent/remote/upload_timetable.h"
#include "records/upload_limit.h"
#include "agent/runtime/config_store.h"
#include "common/clean_path.h"
#include "common/errno_error.h"
#include "common/logger.h"

namespace halvo::api {

namespace {

HandlerResult message(RequestContext& ctx, int status, const std::string& text) {
  return ctx.JSON(status, BaseResponse{text});
}

// The record as the framework's binder decodes it: by content type, and an
// empty body as an empty record.
Result<FolderBackup> bindFolderBackup(const RequestContext& ctx) {
  if (ctx.body.empty()) return FolderBackup{};
  if (ctx.MediaType() != "application/json") return Error("Unsupported Media Type");
  return DecodeJSON<FolderBackup>(ctx.body);
}

// A folder to back up must be a directory: a file would be accepted and
// then fail every run. Links are followed, as the existence check always did.
Result<void> statFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", path));
  return Ok();
}

}  // namespace

api::api(std::shared_ptr<BackupBackend> backend, std::shared_ptr<ConfigStore> config,
         std::shared_ptr<remote::UploadLimitSetting> uploadLimit)
    : deviceID(backend->DeviceID()),
      backend_(std::move(backend)),
      config_(std::move(config)),
      uploadLimit_(std::move(uploadLimit)) {}

std::shared_ptr<ServerInterface> newAPI(std::shared_ptr<BackupBackend> backend, std::shared_ptr<ConfigStore> config,
                                        std::shared_ptr<remote::UploadLimitSetting> uploadLimit) {
  return std::make_shared<api>(std::move(backend), std::move(config), std::move(uploadLimit));
}

std::map<std::string, std::string> PropertiesFromQueryParams(const RequestContext& ctx) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : ctx.query) out.emplace(name, value);  // emplace keeps the first
  return out;
}

HandlerResult api::GetBackups(RequestContext& ctx, const GetBackupsParams&) {
  auto listing = backend_->Listing();
  if (!listing) return message(ctx, 500, listing.error().text());
  return ctx.JSONText(200, listingAnswer_.Text(*listing, ctx.Pretty()));
}

HandlerResult api::StartBackup(RequestContext& ctx) {
  auto bound = bindFolderBackup(ctx);
  if (!bound) return message(ctx, 400, bound.error().text());
  FolderBackup record = std::move(*bound);

  // A relative path would name a folder below wherever the agent happens to
  // run; only absolute paths identify a folder.
  if (record.ClientFolderPath.empty() || record.ClientFolderPath[0] != '/') {
    return message(ctx, 400, fmt::format("client folder path \"{}\" is not an absolute path", record.ClientFolderPath));
  }
  // The system would read such a path only up to its NUL or refuse it when
  // used; stored as it is, it would key settings no folder has.
  if (record.ClientFolderPath.find('\0') != std::string::npos) {
    return message(ctx, 400, "client folder path contains a NUL character");
  }
  if (record.ClientFolderPath.size() >= PATH_MAX) {
    return message(ctx, 400, fmt::format("client folder path is longer than the system allows ({} bytes)", PATH_MAX - 1));
  }
  // One folder has one spelling: "/a/b/", "/a//b" and "/a/x/../b" are all
  // /a/b, which is what is stored, matched and answered from here on.
  record.ClientFolderPath = CleanPath(record.ClientFolderPath);
  if (auto st = statFolder(record.ClientFolderPath); !st) return message(ctx, 400, st.error().text());
  if (record.BackupFolderPath.empty()) return message(ctx, 400, "backupFolderPath is required");
  if (!record.KeepHistoryCopy) record.KeepHistoryCopy = true;

  auto changed = config_->Update(deviceID, record);
  if (!changed) return message(ctx, 500, changed.error().text());

  auto settings = config_->FolderSettings(deviceID, record.ClientFolderPath);
  if (settings && settings->Paused) {
    if (auto stopped = backend_->StopBackup(record.ClientFolderPath, true); !stopped) {
      return message(ctx, 500, stopped.error().text());
    }
    return message(ctx, 200, "backup has been added, but paused.");
  }

  // The settings are stored: from here the answer is a success. The run is
  // queued, not started here, so that no request makes a thread and a run
  // that must wait for its turn does not fail the request. Its map is made
  // now: the request is gone by the time the run starts.
  Context run = WithProperties(Context::Background(), PropertiesFromQueryParams(ctx));
  backend_->QueueBackupAndSync(run, record.ClientFolderPath, record.BackupFolderPath,
                               record.KeepHistoryCopy.value_or(true), *changed,
                               [folder = record.ClientFolderPath](const Result<void>& r) {
                                 if (!r) Log().Error("error starting backup for %s: %s", folder, r.error().text());
                               });
  return message(ctx, 200, "backup has been added and started in the background.");
}

HandlerResult api::StopBackup(RequestContext& ctx, const StopBackupParams& params) {
  const std::string folder = CleanPath(params.ClientFolderPath);
  if (auto deleted = config_->Delete(deviceID, folder); !deleted) {
    return message(ctx, 500, deleted.error().text());
  }
  if (auto stopped = backend_->StopBackup(folder, false); !stopped) {
    return message(ctx, 500, stopped.error().text());
  }
  return message(ctx, 200, fmt::format("Removed backup of folder {} on device {}", folder, deviceID));
}

HandlerResult api::UpdateAccessToken(RequestContext& ctx) {
  Result<UpdateAccessTokenJSONBody> body = UpdateAccessTokenJSONBody{};
  if (!ctx.body.empty()) {
    if (ctx.MediaType() != "application/json") {
      body = Error("Unsupported Media Type");
    } else {
      body = DecodeJSON<UpdateAccessTokenJSONBody>(ctx.body);
    }
  }
  if (!body) return message(ctx, 400, body.error().text());
  backend_->UpdateAuthentication(body->Token);
  return ctx.JSON(200, BaseResponse{});
}

HandlerResult api::GetBackupErrors(RequestContext& ctx, const GetBackupErrorsParams& params) {
  const std::string folder = CleanPath(params.ClientFolderPath);
  if (!config_->FolderSettings(deviceID, folder)) {
    return message(ctx, 404, fmt::format("no backup found for client folder path {}", folder));
  }
  return ctx.JSON(200, backend_->LastRunErrors(folder));
}

HandlerResult api::GetUploadLimit(RequestContext& ctx) { return ctx.JSON(200, uploadLimit_->Status()); }

HandlerResult api::SetUploadLimit(RequestContext& ctx) {
  if (ctx.MediaType() != "application/json") return message(ctx, 400, "Unsupported Media Type");
  auto body = DecodeJSON<UploadLimitRequest>(ctx.body);
  if (!body) return message(ctx, 400, body.error().text());
  auto table = remote::UploadTimetable::Parse(body->Limit);
  if (!table) return message(ctx, 400, table.error().text());
  if (auto applied = uploadLimit_->Apply(*table); !applied) return message(ctx, 500, applied.error().text());
  return ctx.JSON(200, uploadLimit_->Status());
}
HandlerResult api::GetDevice(RequestContext& ctx) { return ctx.JSON(200, backend_->GetDeviceStatus()); }

}  // namespace halvo::api
