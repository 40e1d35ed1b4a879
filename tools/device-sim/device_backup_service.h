// The device's backup service: folder backup records, the server check that
// decides which files the device wants, outcome reports and heartbeats.
// Each operation takes what arrived on the wire (path parameters, query
// values when present, the raw body) and answers a status with a JSON body:
// 200 envelopes {"data": ...}, otherwise {"message": ...}.
//
// Thread-safe: records live in the FolderBackupStore; the last inventory of
// each folder and the heartbeats each have their own lock, held only for the
// table access. The disk is read without any of them held.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "device_path.h"
#include "folder_backup_store.h"
#include "reply.h"
#include "server_check_request.h"
#include "stored_file_hashes.h"
#include "stored_folder.h"

namespace halvo::device_sim {

class DeviceBackupService {
 public:
  // `transferPort` is the WebDAV port the server check hands out.
  DeviceBackupService(FolderBackupStore& store, const StorageTree& storage, StoredFileHashes& hashes, int transferPort);

  Reply RunFolderBackup(const std::string& clientId, const std::optional<std::string>& prepareOnly, std::string_view body);
  Reply CompleteFolderBackup(const std::string& clientId, const std::optional<std::string>& clientFolderPath,
                             const std::optional<std::string>& success);
  Reply GetFolderBackupsByClientID(const std::string& clientId, const std::optional<std::string>& clientFolderPath);
  Reply GetAllFolderBackups();
  Reply DeleteFolderBackup(const std::string& clientId, const std::optional<std::string>& clientFolderPath);
  Reply SendHeartbeat(const std::string& clientId);
  Reply GetHeartbeat(const std::string& clientId);

 private:
  Reply Prepare(const FolderKey& key, const DeviceFolderBackup& request, const std::string& backupPath);
  Reply ServerCheck(const FolderKey& key, BackupRequest request, const std::string& backupPath);
  StoredFigures CountStored(const FolderKey& key, const std::string& backupPath);

  FolderBackupStore& store_;
  const StorageTree& storage_;
  StoredFileHashes& hashes_;
  std::string transferPort_;
  // Each folder's last server check: the device's figures count the stored
  // files the client still has, so that a file deleted on the client does
  // not keep the figures apart forever. Not persisted: after a restart the
  // figures count everything stored until the next check.
  struct CheckedFolder {
    std::vector<std::string> files;  // ClientFile::path of each
    // The check's figures of the files it did not want, the files it did,
    // and StorageTree::Removals then: while nothing was removed since, only
    // the wanted files (which uploads change) need looking at again.
    StoredFigures kept;
    std::vector<std::string> wanted;
    uint64_t removals = 0;
  };
  Guarded<std::map<FolderKey, std::shared_ptr<const CheckedFolder>>> inventories_;
  Guarded<std::map<std::string, std::chrono::system_clock::time_point>> heartbeats_;
};

}  // namespace halvo::device_sim
