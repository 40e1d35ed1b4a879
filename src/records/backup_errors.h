// The answer of GET /backup/errors: the files that failed in the last
// finished backup run of one folder. Shared by the agent and the CLI.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

// The agent keeps at most this many failed files per folder; `count` still
// counts all of them.
inline constexpr size_t kMaxKeptBackupErrors = 1000;

struct BackupFileError {
  std::string Path;     // relative to the client folder
  std::string Message;  // why the file failed

  bool operator==(const BackupFileError&) const = default;
};

struct BackupErrors {
  std::string ClientFolderPath;
  std::optional<std::string> CID;         // absent until a run has finished
  std::optional<int64_t> FinishedAt;      // seconds since the Unix epoch
  int64_t Count = 0;
  std::vector<BackupFileError> Errors;    // at most kMaxKeptBackupErrors
  // How the run ended, when the agent knows: its error when it failed as a
  // whole (the device went away, the server check was refused), beside
  // the files that failed.
  std::optional<bool> Succeeded;
  std::optional<std::string> RunError;

  bool operator==(const BackupErrors&) const = default;
};

void to_json(nlohmann::json& j, const BackupFileError& e);
void from_json(const nlohmann::json& j, BackupFileError& e);
void to_json(nlohmann::json& j, const BackupErrors& r);
void from_json(const nlohmann::json& j, BackupErrors& r);

}  // namespace halvo
