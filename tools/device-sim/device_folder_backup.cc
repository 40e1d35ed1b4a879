/*
 * Maps a DeviceFolderBackup to and from its JSON form. nlohmann::json finds both functions through
 * the record's namespace, so converting a record, or a list of them, calls them implicitly. The
 * two must name the same keys for the same members, or a value is lost between writing and
 * reading.
 */
#include "device_folder_backup.h"

#include "common/json/json.h"

namespace halvo::device_sim {

using json::ReadOptional;
using json::ReadText;
using json::RequireObject;
using json::WriteOptional;

void to_json(nlohmann::json& j, const DeviceFolderBackup& b) {
  // nlohmann::json sorts object keys by name, so the order of the lines below does not decide the
  // output order.
  j = nlohmann::json::object();
  WriteOptional(j, "backup_folder_count", b.BackupFolderCount);
  j["backup_folder_path"] = b.BackupFolderPath;
  WriteOptional(j, "backup_folder_size", b.BackupFolderSize);
  WriteOptional(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  WriteOptional(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  WriteOptional(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  j["client_folder_path"] = b.ClientFolderPath;
  WriteOptional(j, "client_id", b.ClientId);
  WriteOptional(j, "client_name", b.ClientName);
  WriteOptional(j, "client_type", b.ClientType);
  WriteOptional(j, "in_progress", b.InProgress);
  WriteOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  WriteOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  WriteOptional(j, "last_backup_time", b.LastBackupTime);
  WriteOptional(j, "transfer_port", b.TransferPort);
  WriteOptional(j, "transfer_type", b.TransferType);
}

// Fields are filled one after another, so when an exception ends the decoding, `b` may be partly
// filled and should be dropped.
void from_json(const nlohmann::json& j, DeviceFolderBackup& b) {
  RequireObject(j);
  ReadOptional(j, "backup_folder_count", b.BackupFolderCount);
  ReadText(j, "backup_folder_path", b.BackupFolderPath);
  ReadOptional(j, "backup_folder_size", b.BackupFolderSize);
  ReadOptional(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  ReadOptional(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  ReadOptional(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  // Like the backup path, a plain string with no unset state, which is why RunFolderBackup tests
  // it for being empty.
  ReadText(j, "client_folder_path", b.ClientFolderPath);
  ReadOptional(j, "client_id", b.ClientId);
  ReadOptional(j, "client_name", b.ClientName);
  ReadOptional(j, "client_type", b.ClientType);
  ReadOptional(j, "in_progress", b.InProgress);
  ReadOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  ReadOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  ReadOptional(j, "last_backup_time", b.LastBackupTime);
  ReadOptional(j, "transfer_port", b.TransferPort);
  ReadOptional(j, "transfer_type", b.TransferType);
}

}  // namespace halvo::device_sim
