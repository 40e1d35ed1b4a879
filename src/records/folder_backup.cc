#include "records/folder_backup.h"

#include <charconv>
#include <cstdlib>

#include "records/json_fields.h"

namespace halvo {

using json_fields::GetOptional;
using json_fields::GetText;
using json_fields::PutOptional;
using json_fields::RequireObject;

std::string_view StageName(FolderBackupSessionStage stage) {
  switch (stage) {
    case FolderBackupSessionStage::kScan: return "scan";
    case FolderBackupSessionStage::kServerCheck: return "server_check";
    case FolderBackupSessionStage::kTransfer: return "transfer";
  }
  return "";
}

std::optional<FolderBackupSessionStage> ParseStage(std::string_view name) {
  if (name == "scan") return FolderBackupSessionStage::kScan;
  if (name == "server_check") return FolderBackupSessionStage::kServerCheck;
  if (name == "transfer") return FolderBackupSessionStage::kTransfer;
  return std::nullopt;
}

namespace {

// A 32-bit speed is written with the shortest digits that read back as the
// same float (123.456, not 123.45600128173828).
double ShortestDouble(float f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const FolderBackupSession& s) {
  j = nlohmann::json::object();
  PutOptional(j, "remaining_count", s.RemainingCount);
  if (s.Speed) j["speed"] = ShortestDouble(*s.Speed);
  if (s.Stage) j["stage"] = std::string(StageName(*s.Stage));
}

void from_json(const nlohmann::json& j, FolderBackupSession& s) {
  RequireObject(j);
  GetOptional(j, "remaining_count", s.RemainingCount);
  GetOptional(j, "speed", s.Speed);
  std::optional<std::string> stage;
  GetOptional(j, "stage", stage);
  s.Stage.reset();
  if (stage) {
    s.Stage = ParseStage(*stage);
    if (!s.Stage) {
      throw nlohmann::json::other_error::create(501, "unknown stage \"" + *stage + "\"", &j);
    }
  }
}

void to_json(nlohmann::json& j, const FolderBackup& b) {
  j = nlohmann::json::object();
  PutOptional(j, "backup_folder_count", b.BackupFolderCount);
  j["backup_folder_path"] = b.BackupFolderPath;
  PutOptional(j, "backup_folder_size", b.BackupFolderSize);
  PutOptional(j, "client_folder_count", b.ClientFolderCount);
  j["client_folder_path"] = b.ClientFolderPath;
  PutOptional(j, "client_folder_size", b.ClientFolderSize);
  PutOptional(j, "in_progress", b.InProgress);
  PutOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  PutOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  PutOptional(j, "last_backup_time", b.LastBackupTime);
  PutOptional(j, "last_created_time", b.LastCreatedTime);
  PutOptional(j, "paused", b.Paused);
  PutOptional(j, "session", b.Session);
}

void from_json(const nlohmann::json& j, FolderBackup& b) {
  RequireObject(j);
  GetOptional(j, "backup_folder_count", b.BackupFolderCount);
  GetText(j, "backup_folder_path", b.BackupFolderPath);
  GetOptional(j, "backup_folder_size", b.BackupFolderSize);
  GetOptional(j, "client_folder_count", b.ClientFolderCount);
  GetText(j, "client_folder_path", b.ClientFolderPath);
  GetOptional(j, "client_folder_size", b.ClientFolderSize);
  GetOptional(j, "in_progress", b.InProgress);
  GetOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  GetOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  GetOptional(j, "last_backup_time", b.LastBackupTime);
  GetOptional(j, "last_created_time", b.LastCreatedTime);
  GetOptional(j, "paused", b.Paused);
  GetOptional(j, "session", b.Session);
}

void to_json(nlohmann::json& j, const BaseResponse& r) {
  j = nlohmann::json::object();
  PutOptional(j, "message", r.Message);
}

void from_json(const nlohmann::json& j, BaseResponse& r) {
  RequireObject(j);
  GetOptional(j, "message", r.Message);
}

void to_json(nlohmann::json& j, const FolderBackupsOK& r) {
  j = nlohmann::json::object();
  PutOptional(j, "data", r.Data);
  PutOptional(j, "message", r.Message);
}

void from_json(const nlohmann::json& j, FolderBackupsOK& r) {
  RequireObject(j);
  GetOptional(j, "data", r.Data);
  GetOptional(j, "message", r.Message);
}

}  // namespace halvo
