#include "agent/api/server_interface.h"

#include <fmt/format.h>

#include <vector>

namespace halvo::api {

namespace {

// Readers must ask for exactly std::vector<std::string>: RequestContext::Get casts by type and
// returns nullptr for any other.
void setScopes(RequestContext& ctx) { ctx.Set(Access_tokenScopes, std::vector<std::string>{""}); }

// Only these spellings count; "yes", "tRUE" or an empty text is an error rather than false.
Result<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error(fmt::format("error binding string parameter: \"{}\" is not a boolean", s));
}

// Keeps three outcomes apart: an error, no value when the parameter is absent, and the parsed
// value. The handler can thus tell an absent "full" from "full=false".
Result<std::optional<bool>> bindOptionalBool(const RequestContext& ctx, const std::string& name) {
  auto text = BindQueryParameter(ctx, name, false);
  if (!text) return text.error();
  if (!*text) return std::optional<bool>();
  auto b = parseBool(**text);
  if (!b) return b.error();
  return std::optional<bool>(*b);
}

}  // namespace

void from_json(const nlohmann::json& j, UpdateAccessTokenJSONBody& b) {
  // find on a JSON value that is not an object just returns end(), so without this check a body
  // such as [] would pass as an object with no token.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, std::string("expected an object, got ") + j.type_name(), &j);
  auto it = j.find("token");
  // A missing token and a null one both become empty text; a token of another type, such as 5,
  // makes get throw.
  b.Token = it == j.end() || it->is_null() ? "" : it->get<std::string>();
}

// The number of values decides: none is absent or, when required, an error; one is the result; two
// or more are an error even if they are equal.
Result<std::optional<std::string>> BindQueryParameter(const RequestContext& ctx, const std::string& name, bool required) {
  auto values = QueryValues(ctx.query, name);
  if (values.empty()) {
    if (required) return Error(fmt::format("query parameter '{}' is required", name));
    return std::optional<std::string>();
  }
  if (values.size() > 1) return Error(fmt::format("multiple values for single value parameter '{}'", name));
  return std::optional<std::string>(values[0]);
}

HandlerResult ServerInterfaceWrapper::GetBackups(RequestContext& ctx) {
  setScopes(ctx);
  GetBackupsParams params;
  auto full = bindOptionalBool(ctx, "full");
  if (!full) return HTTPError{400, fmt::format("Invalid format for parameter full: {}", full.error().text())};
  params.Full = *full;
  return Handler->GetBackups(ctx, params);
}

HandlerResult ServerInterfaceWrapper::StartBackup(RequestContext& ctx) {
  setScopes(ctx);
  return Handler->StartBackup(ctx);
}

HandlerResult ServerInterfaceWrapper::StopBackup(RequestContext& ctx) {
  setScopes(ctx);
  StopBackupParams params;
  auto path = BindQueryParameter(ctx, "client_folder_path", true);
  if (!path) {
    return HTTPError{400, fmt::format("Invalid format for parameter client_folder_path: {}", path.error().text())};
  }
  // With `required` set, a successful bind holds a value, so the second dereference is valid too.
  params.ClientFolderPath = **path;
  return Handler->StopBackup(ctx, params);
}

HandlerResult ServerInterfaceWrapper::UpdateAccessToken(RequestContext& ctx) {
  setScopes(ctx);
  return Handler->UpdateAccessToken(ctx);
}

HandlerResult ServerInterfaceWrapper::GetBackupErrors(RequestContext& ctx) {
  setScopes(ctx);
  GetBackupErrorsParams params;
  // Bound as in StopBackup: a missing or repeated folder path ends in 400 here.
  auto path = BindQueryParameter(ctx, "client_folder_path", true);
  if (!path) {
    return HTTPError{400, fmt::format("Invalid format for parameter client_folder_path: {}", path.error().text())};
  }
  params.ClientFolderPath = **path;
  return Handler->GetBackupErrors(ctx, params);
}

HandlerResult ServerInterfaceWrapper::GetUploadLimit(RequestContext& ctx) {
  setScopes(ctx);
  return Handler->GetUploadLimit(ctx);
}

HandlerResult ServerInterfaceWrapper::SetUploadLimit(RequestContext& ctx) {
  setScopes(ctx);
  return Handler->SetUploadLimit(ctx);
}

HandlerResult ServerInterfaceWrapper::GetDevice(RequestContext& ctx) {
  setScopes(ctx);
  return Handler->GetDevice(ctx);
}

void RegisterHandlersWithBaseURL(Router& router, std::shared_ptr<ServerInterface> si, const std::string& baseURL) {
  auto wrapper = std::make_shared<ServerInterfaceWrapper>();
  wrapper->Handler = std::move(si);
  router.Add("DELETE", baseURL + "/backup", [wrapper](RequestContext& c) { return wrapper->StopBackup(c); });
  router.Add("GET", baseURL + "/backup", [wrapper](RequestContext& c) { return wrapper->GetBackups(c); });
  router.Add("POST", baseURL + "/backup", [wrapper](RequestContext& c) { return wrapper->StartBackup(c); });
  router.Add("PUT", baseURL + "/device/auth", [wrapper](RequestContext& c) { return wrapper->UpdateAccessToken(c); });
  router.Add("GET", baseURL + "/backup/errors", [wrapper](RequestContext& c) { return wrapper->GetBackupErrors(c); });
  router.Add("GET", baseURL + "/upload/limit", [wrapper](RequestContext& c) { return wrapper->GetUploadLimit(c); });
  router.Add("PUT", baseURL + "/upload/limit", [wrapper](RequestContext& c) { return wrapper->SetUploadLimit(c); });
  router.Add("GET", baseURL + "/device", [wrapper](RequestContext& c) { return wrapper->GetDevice(c); });
}

void RegisterHandlers(Router& router, std::shared_ptr<ServerInterface> si) { RegisterHandlersWithBaseURL(router, std::move(si), ""); }

}  // namespace halvo::api
