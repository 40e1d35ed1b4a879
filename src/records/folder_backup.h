// The local control API's records, shared by the agent and the CLI: one
// configured folder backup, the progress of its run, and the answers.
//
// Optional members are std::optional and are left out of the JSON when
// absent (a JSON null reads as absent); the two paths are always written.
// Decoding checks types: a number where a text belongs is an error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo {

enum class FolderBackupSessionStage { kScan, kServerCheck, kTransfer };

// "scan", "server_check", "transfer".
std::string_view StageName(FolderBackupSessionStage stage);
std::optional<FolderBackupSessionStage> ParseStage(std::string_view name);

struct FolderBackupSession {
  std::optional<int64_t> RemainingCount;
  std::optional<float> Speed;
  std::optional<FolderBackupSessionStage> Stage;
  // Bytes of the listed files not yet uploaded; only during the transfer.
  std::optional<int64_t> RemainingSize;
  // The transfer's listed files and their bytes; only during the transfer.
  std::optional<int64_t> TotalCount;
  std::optional<int64_t> TotalSize;

  bool operator==(const FolderBackupSession&) const = default;
};

struct FolderBackup {
  std::optional<int64_t> BackupFolderCount;
  std::string BackupFolderPath;
  std::optional<int64_t> BackupFolderSize;
  std::optional<int64_t> ClientFolderCount;
  std::string ClientFolderPath;
  std::optional<int64_t> ClientFolderSize;
  std::optional<bool> InProgress;
  std::optional<bool> KeepHistoryCopy;
  std::optional<bool> LastBackupSucceeded;
  std::optional<int64_t> LastBackupTime;
  std::optional<int64_t> LastCreatedTime;
  std::optional<bool> Paused;
  std::optional<FolderBackupSession> Session;
  // The agent's own: since when the folder has had changes, a device
  // difference or a failed run that no successful run has covered yet
  // (absent when none), and when its last successful run ended. Seconds
  // since the Unix epoch; never sent by clients.
  std::optional<int64_t> BehindSince;
  std::optional<int64_t> LastSuccessTime;

  bool operator==(const FolderBackup&) const = default;
};

struct BaseResponse {
  std::optional<std::string> Message;
  bool operator==(const BaseResponse&) const = default;
};

struct FolderBackupsOK {
  std::optional<std::vector<FolderBackup>> Data;
  std::optional<std::string> Message;
};

// nlohmann adapters (throw on bad input, nlohmann's or the readers' errors; use the
// Decode functions below outside this folder).
void to_json(nlohmann::json& j, const FolderBackupSession& s);
void from_json(const nlohmann::json& j, FolderBackupSession& s);
void to_json(nlohmann::json& j, const FolderBackup& b);
void from_json(const nlohmann::json& j, FolderBackup& b);
void to_json(nlohmann::json& j, const BaseResponse& r);
void from_json(const nlohmann::json& j, BaseResponse& r);
void to_json(nlohmann::json& j, const FolderBackupsOK& r);
void from_json(const nlohmann::json& j, FolderBackupsOK& r);

// Parses `text` as JSON and decodes it as T; any failure is an Error.
template <typename T>
Result<T> DecodeJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<T>();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

template <typename T>
std::string EncodeJSON(const T& value) {
  return nlohmann::json(value).dump();
}

}  // namespace halvo
