// The device backup API's records.
//
// FolderBackup is the body of RunFolderBackup and the `data` of most
// answers: optional members are left out of the JSON when absent, the two
// paths are always written, keys in member order (which is ascending). The
// inventories are written with their keys in ascending order, straight into
// the body text (EncodeFolderBackup), without building a JSON tree.
// Decoding is type-strict (see common/json/json.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/result.h"
#include "device/proxy/inventory.h"

namespace halvo::proxy {

struct FolderBackup {
  std::optional<int64_t> BackupFolderCount;                  // backup_folder_count
  std::string BackupFolderPath;                              // backup_folder_path
  std::optional<int64_t> BackupFolderSize;                   // backup_folder_size
  std::optional<FileHashMap> ClientFolderFileHashes;         // client_folder_file_hashes
  std::optional<FileSizeMap> ClientFolderFileSizes;          // client_folder_file_sizes
  std::optional<FileTransferList> ClientFolderFileTransferList;  // client_folder_file_transfer_list
  std::string ClientFolderPath;                              // client_folder_path
  std::optional<std::string> ClientID;                       // client_id
  std::optional<std::string> ClientName;                     // client_name
  std::optional<std::string> ClientType;                     // client_type
  std::optional<bool> InProgress;                            // in_progress
  std::optional<bool> KeepHistoryCopy;                       // keep_history_copy
  std::optional<bool> LastBackupSucceeded;                   // last_backup_succeeded
  std::optional<int64_t> LastBackupTime;                     // last_backup_time
  std::optional<std::string> TransferPort;                   // transfer_port
  std::optional<std::string> TransferType;                   // transfer_type

  bool operator==(const FolderBackup&) const = default;
};

struct BaseResponse {
  std::optional<std::string> Message;  // message
  bool operator==(const BaseResponse&) const = default;
};

// Answer envelopes of status 200.
struct FolderBackupOK {
  std::optional<FolderBackup> Data;
  std::optional<std::string> Message;
};
struct FolderBackupsOK {
  std::optional<std::vector<FolderBackup>> Data;
  std::optional<std::string> Message;
};
struct AllFolderBackupsOK {
  std::optional<std::map<std::string, std::vector<FolderBackup>>> Data;
  std::optional<std::string> Message;
};
struct Heartbeat {
  std::optional<std::string> LastHeartbeat;  // last_heartbeat, RFC 3339
};
struct HeartbeatOK {
  std::optional<Heartbeat> Data;
  std::optional<std::string> Message;
};

// The JSON text of `b`, as RunFolderBackup sends it.
std::string EncodeFolderBackup(const FolderBackup& b);
// Appends the JSON text of `b` to `out`.
void AppendFolderBackup(std::string& out, const FolderBackup& b);

void from_json(const json::Value& j, FolderBackup& b);
void from_json(const json::Value& j, BaseResponse& r);
void from_json(const json::Value& j, FolderBackupOK& r);
// Decodes the answer text without ever holding its inventories and transfer
// list as JSON values (see ParseDiverting): a server check's answer can list
// a million files. Errors are those of the plain decoding.
Result<void> DecodeText(std::string_view text, FolderBackupOK& r);
void from_json(const json::Value& j, FolderBackupsOK& r);
void from_json(const json::Value& j, AllFolderBackupsOK& r);
void from_json(const json::Value& j, Heartbeat& r);
void from_json(const json::Value& j, HeartbeatOK& r);

// For peers that answer with these records (the development device).
void to_json(json::Value& j, const FolderBackup& b);
void to_json(json::Value& j, const BaseResponse& r);

}  // namespace halvo::proxy
