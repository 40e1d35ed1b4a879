/*
 * Converts the folder backup records and the answers around them to JSON and back. The records
 * nest: an answer holds a list of folders, a folder may hold a session, and nlohmann picks the
 * overload for each by its type. Two session fields need more than a plain copy: the stage travels
 * as a name and the speed is rounded to its shortest decimal form. The readers throw on bad input,
 * which DecodeJSON in the header turns into an Error.
 */
#include "records/folder_backup.h"

#include <charconv>
#include <cstdlib>

#include "common/json/json.h"

namespace halvo {

using json::DecodeError;
using json::ReadOptional;
using json::ReadText;
using json::RequireObject;
using json::WriteOptional;

// These names are the wire format, and ParseStage must know each of them: a stage added here alone
// would be written but refused when read back.
std::string_view StageName(FolderBackupSessionStage stage) {
  switch (stage) {
    case FolderBackupSessionStage::kScan: return "scan";
    case FolderBackupSessionStage::kServerCheck: return "server_check";
    case FolderBackupSessionStage::kTransfer: return "transfer";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers that check enum switches can point out a stage left unhandled.
  return "";
}

// The match is exact, case included; an unknown name gives nullopt and leaves it to the caller
// whether that is an error.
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
  // Without a format or precision, to_chars picks the shortest text that restores this float. It
  // writes no terminator, so the last byte of the buffer is held back for the one strtod needs.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

void to_json(nlohmann::json& j, const FolderBackupSession& s) {
  // Starting from an object makes a session with nothing set come out as {} and not null, which
  // would read back as no session at all.
  j = nlohmann::json::object();
  WriteOptional(j, "remaining_count", s.RemainingCount);
  WriteOptional(j, "remaining_size", s.RemainingSize);
  // A JSON number is held as a double, so assigning the float directly would bring its widened
  // digits into the text.
  if (s.Speed) j["speed"] = ShortestDouble(*s.Speed);
  if (s.Stage) j["stage"] = std::string(StageName(*s.Stage));
  WriteOptional(j, "total_count", s.TotalCount);
  WriteOptional(j, "total_size", s.TotalSize);
}

void from_json(const nlohmann::json& j, FolderBackupSession& s) {
  RequireObject(j);
  ReadOptional(j, "remaining_count", s.RemainingCount);
  ReadOptional(j, "remaining_size", s.RemainingSize);
  ReadOptional(j, "speed", s.Speed);
  ReadOptional(j, "total_count", s.TotalCount);
  ReadOptional(j, "total_size", s.TotalSize);
  std::optional<std::string> stage;
  ReadOptional(j, "stage", stage);
  // Cleared first, so that a session being reused does not keep its old stage when the key is
  // missing.
  s.Stage.reset();
  if (stage) {
    s.Stage = ParseStage(*stage);
    if (!s.Stage) {
      // Throwing keeps an unknown name apart from a missing one, which is valid and leaves the
      // stage unset.
      throw DecodeError("\"stage\": unknown stage \"" + *stage + "\"");
    }
  }
}

void to_json(nlohmann::json& j, const FolderBackup& b) {
  // The order of the assignments does not show in the output: nlohmann::json keeps object keys
  // sorted.
  j = nlohmann::json::object();
  WriteOptional(j, "backup_folder_count", b.BackupFolderCount);
  j["backup_folder_path"] = b.BackupFolderPath;
  WriteOptional(j, "backup_folder_size", b.BackupFolderSize);
  WriteOptional(j, "client_folder_count", b.ClientFolderCount);
  j["client_folder_path"] = b.ClientFolderPath;
  WriteOptional(j, "client_folder_size", b.ClientFolderSize);
  WriteOptional(j, "in_progress", b.InProgress);
  WriteOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  WriteOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  WriteOptional(j, "last_backup_time", b.LastBackupTime);
  WriteOptional(j, "last_created_time", b.LastCreatedTime);
  WriteOptional(j, "paused", b.Paused);
  WriteOptional(j, "session", b.Session);
  WriteOptional(j, "behind_since", b.BehindSince);
  WriteOptional(j, "last_success_time", b.LastSuccessTime);
}

void from_json(const nlohmann::json& j, FolderBackup& b) {
  RequireObject(j);
  ReadOptional(j, "backup_folder_count", b.BackupFolderCount);
  ReadText(j, "backup_folder_path", b.BackupFolderPath);
  ReadOptional(j, "backup_folder_size", b.BackupFolderSize);
  ReadOptional(j, "client_folder_count", b.ClientFolderCount);
  ReadText(j, "client_folder_path", b.ClientFolderPath);
  ReadOptional(j, "client_folder_size", b.ClientFolderSize);
  ReadOptional(j, "in_progress", b.InProgress);
  ReadOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  ReadOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  ReadOptional(j, "last_backup_time", b.LastBackupTime);
  ReadOptional(j, "last_created_time", b.LastCreatedTime);
  ReadOptional(j, "paused", b.Paused);
  ReadOptional(j, "session", b.Session);
  ReadOptional(j, "behind_since", b.BehindSince);
  ReadOptional(j, "last_success_time", b.LastSuccessTime);
}

void to_json(nlohmann::json& j, const BaseResponse& r) {
  j = nlohmann::json::object();
  WriteOptional(j, "message", r.Message);
}

void from_json(const nlohmann::json& j, BaseResponse& r) {
  RequireObject(j);
  ReadOptional(j, "message", r.Message);
}

void to_json(nlohmann::json& j, const FolderBackupsOK& r) {
  j = nlohmann::json::object();
  // No list and an empty list stay distinct: the first leaves data out, the second writes [].
  WriteOptional(j, "data", r.Data);
  WriteOptional(j, "message", r.Message);
}

void from_json(const nlohmann::json& j, FolderBackupsOK& r) {
  RequireObject(j);
  ReadOptional(j, "data", r.Data);
  ReadOptional(j, "message", r.Message);
}

}  // namespace halvo
