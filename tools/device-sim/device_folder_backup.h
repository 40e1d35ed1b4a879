// The device's own FolderBackup record, the body and answer of the backup
// service. Keys in this order; optional members are left out when unset;
// the two paths are always written. Decoding checks every type.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace halvo::device_sim {

struct DeviceFolderBackup {
  std::optional<int64_t> BackupFolderCount;
  std::string BackupFolderPath;
  std::optional<int64_t> BackupFolderSize;
  std::optional<std::map<std::string, std::string>> ClientFolderFileHashes;
  std::optional<std::map<std::string, int64_t>> ClientFolderFileSizes;
  std::optional<std::map<std::string, std::string>> ClientFolderFileTransferList;
  std::string ClientFolderPath;
  std::optional<std::string> ClientId;
  std::optional<std::string> ClientName;
  std::optional<std::string> ClientType;
  std::optional<bool> InProgress;
  std::optional<bool> KeepHistoryCopy;
  std::optional<bool> LastBackupSucceeded;
  std::optional<int64_t> LastBackupTime;
  std::optional<std::string> TransferPort;
  std::optional<std::string> TransferType;
};

// Throw nlohmann::json::exception on bad input; callers in this folder catch.
void to_json(nlohmann::json& j, const DeviceFolderBackup& b);
void from_json(const nlohmann::json& j, DeviceFolderBackup& b);

}  // namespace halvo::device_sim
