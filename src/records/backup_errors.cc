/*
 * Turns the failed-file report of a folder into JSON and back through the to_json and from_json
 * overloads that nlohmann finds by argument type, so the list of errors passes element by element
 * through the BackupFileError pair.
 */
#include "records/backup_errors.h"

#include "common/json/json.h"

namespace halvo {

using json::ReadOptional;
using json::ReadText;
using json::RequireObject;
using json::WriteOptional;

void to_json(nlohmann::json& j, const BackupFileError& e) {
  j = nlohmann::json::object();
  j["path"] = e.Path;
  j["message"] = e.Message;
}

void from_json(const nlohmann::json& j, BackupFileError& e) {
  RequireObject(j);
  ReadText(j, "path", e.Path);
  ReadText(j, "message", e.Message);
}

void to_json(nlohmann::json& j, const BackupErrors& r) {
  j = nlohmann::json::object();
  j["client_folder_path"] = r.ClientFolderPath;
  WriteOptional(j, "cid", r.CID);
  WriteOptional(j, "finished_at", r.FinishedAt);
  // Written as it stands, not taken from the list's length: with 1500 failures and 1000 of them
  // kept, count is 1500.
  j["count"] = r.Count;
  j["errors"] = r.Errors;
  WriteOptional(j, "succeeded", r.Succeeded);
  WriteOptional(j, "run_error", r.RunError);
}

void from_json(const nlohmann::json& j, BackupErrors& r) {
  RequireObject(j);
  ReadText(j, "client_folder_path", r.ClientFolderPath);
  ReadOptional(j, "cid", r.CID);
  ReadOptional(j, "finished_at", r.FinishedAt);
  // Count is not optional in the struct, so it goes through a local; a missing count becomes 0
  // even when r held another.
  std::optional<int64_t> count;
  ReadOptional(j, "count", count);
  r.Count = count.value_or(0);
  std::optional<std::vector<BackupFileError>> errors;
  ReadOptional(j, "errors", errors);
  r.Errors = errors ? std::move(*errors) : std::vector<BackupFileError>{};
  ReadOptional(j, "succeeded", r.Succeeded);
  ReadOptional(j, "run_error", r.RunError);
}

}  // namespace halvo
