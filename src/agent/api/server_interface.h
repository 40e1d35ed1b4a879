// The glue between HTTP requests and the four operations of the API
// document: parameter records, the handler interface, the request functions
// that bind parameters, and route registration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/api/request_context.h"
#include "agent/api/router.h"
#include "common/result.h"
#include "records/folder_backup.h"

namespace halvo::api {

// Context key of the scopes of the access_token security requirement.
inline constexpr const char* Access_tokenScopes = "access_token.Scopes";

struct GetBackupsParams {
  std::optional<bool> Full;  // query "full"
};

struct StopBackupParams {
  std::string ClientFolderPath;  // query "client_folder_path"
};

struct GetBackupErrorsParams {
  std::string ClientFolderPath;  // query "client_folder_path"
};

struct UpdateAccessTokenJSONBody {
  std::string Token;  // JSON "token"
};
void from_json(const nlohmann::json& j, UpdateAccessTokenJSONBody& b);

using StartBackupJSONRequestBody = FolderBackup;
using UpdateAccessTokenJSONRequestBody = UpdateAccessTokenJSONBody;

// The handler operations. Each writes its response to the context or hands
// back an error for the error handler. Called from many request threads at
// once.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  // GET /backup
  virtual HandlerResult GetBackups(RequestContext& ctx, const GetBackupsParams& params) = 0;
  // POST /backup (reads the body itself)
  virtual HandlerResult StartBackup(RequestContext& ctx) = 0;
  // DELETE /backup
  virtual HandlerResult StopBackup(RequestContext& ctx, const StopBackupParams& params) = 0;
  // PUT /device/auth (reads the body itself)
  virtual HandlerResult UpdateAccessToken(RequestContext& ctx) = 0;
  // GET /backup/errors
  virtual HandlerResult GetBackupErrors(RequestContext& ctx, const GetBackupErrorsParams& params) = 0;
  // GET /upload/limit
  virtual HandlerResult GetUploadLimit(RequestContext& ctx) = 0;
  // PUT /upload/limit (reads the body itself)
  virtual HandlerResult SetUploadLimit(RequestContext& ctx) = 0;
  // GET /device
  virtual HandlerResult GetDevice(RequestContext& ctx) = 0;
};

// Per operation: store the security scopes in the context, bind the query
// parameters (form style, exploded), call the handler.
class ServerInterfaceWrapper {
 public:
  std::shared_ptr<ServerInterface> Handler;

  HandlerResult GetBackups(RequestContext& ctx);
  HandlerResult StartBackup(RequestContext& ctx);
  HandlerResult StopBackup(RequestContext& ctx);
  HandlerResult UpdateAccessToken(RequestContext& ctx);
  HandlerResult GetBackupErrors(RequestContext& ctx);
  HandlerResult GetUploadLimit(RequestContext& ctx);
  HandlerResult SetUploadLimit(RequestContext& ctx);
  HandlerResult GetDevice(RequestContext& ctx);
};

// Registers, in this order: DELETE, GET and POST baseURL + "/backup", PUT
// baseURL + "/device/auth", GET baseURL + "/backup/errors", GET and PUT
// baseURL + "/upload/limit", GET baseURL + "/device".
void RegisterHandlersWithBaseURL(Router& router, std::shared_ptr<ServerInterface> si, const std::string& baseURL);
void RegisterHandlers(Router& router, std::shared_ptr<ServerInterface> si);

// A form-style, exploded query parameter holding one value: absent stays
// absent unless required; more than one value is an error.
Result<std::optional<std::string>> BindQueryParameter(const RequestContext& ctx, const std::string& name, bool required);

}  // namespace halvo::api
