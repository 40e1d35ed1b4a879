#include "device_folder_backup.h"

#include "records/json_fields.h"

namespace halvo::device_sim {

using json_fields::GetOptional;
using json_fields::GetText;
using json_fields::PutOptional;
using json_fields::RequireObject;

void to_json(nlohmann::json& j, const DeviceFolderBackup& b) {
  j = nlohmann::json::object();
  PutOptional(j, "backup_folder_count", b.BackupFolderCount);
  j["backup_folder_path"] = b.BackupFolderPath;
  PutOptional(j, "backup_folder_size", b.BackupFolderSize);
  PutOptional(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  PutOptional(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  PutOptional(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  j["client_folder_path"] = b.ClientFolderPath;
  PutOptional(j, "client_id", b.ClientId);
  PutOptional(j, "client_name", b.ClientName);
  PutOptional(j, "client_type", b.ClientType);
  PutOptional(j, "in_progress", b.InProgress);
  PutOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  PutOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  PutOptional(j, "last_backup_time", b.LastBackupTime);
  PutOptional(j, "transfer_port", b.TransferPort);
  PutOptional(j, "transfer_type", b.TransferType);
}

void from_json(const nlohmann::json& j, DeviceFolderBackup& b) {
  RequireObject(j);
  GetOptional(j, "backup_folder_count", b.BackupFolderCount);
  GetText(j, "backup_folder_path", b.BackupFolderPath);
  GetOptional(j, "backup_folder_size", b.BackupFolderSize);
  GetOptional(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  GetOptional(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  GetOptional(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  GetText(j, "client_folder_path", b.ClientFolderPath);
  GetOptional(j, "client_id", b.ClientId);
  GetOptional(j, "client_name", b.ClientName);
  GetOptional(j, "client_type", b.ClientType);
  GetOptional(j, "in_progress", b.InProgress);
  GetOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  GetOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  GetOptional(j, "last_backup_time", b.LastBackupTime);
  GetOptional(j, "transfer_port", b.TransferPort);
  GetOptional(j, "transfer_type", b.TransferType);
}

}  // namespace halvo::device_sim
