// The device's folder backup records, one per (client ID, client folder
// path), kept in memory and persisted to one JSON file after every change.
//
// Thread-safe. The table lock covers only the table; the file is written
// after it is released, under a writer lock of its own, and a snapshot older
// than one already written is skipped, so the file never goes back in time.
// A failed write is returned to the caller; the table keeps the change and
// the next successful write persists it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"
#include "device_folder_backup.h"

namespace halvo::device_sim {

struct FolderKey {
  std::string clientId;
  std::string clientFolderPath;
  auto operator<=>(const FolderKey&) const = default;
};

class FolderBackupStore {
 public:
  // Loads `file` when it exists; a file that cannot be read or decoded is an
  // error (the device must not silently forget its backups).
  static Result<std::unique_ptr<FolderBackupStore>> Open(std::filesystem::path file);

  // Applies `change` to the record of `key`, created empty (with its key
  // members set) when missing, persists and returns a copy of the result.
  // `change` runs under the table lock: keep it to field assignments.
  Result<DeviceFolderBackup> Upsert(const FolderKey& key, const std::function<void(DeviceFolderBackup&)>& change);
  // As Upsert, but kNotFound when there is no record.
  Result<DeviceFolderBackup> Update(const FolderKey& key, const std::function<void(DeviceFolderBackup&)>& change);

  std::optional<DeviceFolderBackup> Get(const FolderKey& key) const;
  std::vector<DeviceFolderBackup> ListClient(const std::string& clientId) const;
  std::map<std::string, std::vector<DeviceFolderBackup>> ListAll() const;
  // Removes the client's record for `clientFolderPath`, or all of the
  // client's records when it is absent; returns how many were removed.
  Result<size_t> Remove(const std::string& clientId, const std::optional<std::string>& clientFolderPath);

 private:
  struct Table {
    std::map<FolderKey, DeviceFolderBackup> records;
    uint64_t version = 0;
  };
  explicit FolderBackupStore(std::filesystem::path file) : file_(std::move(file)) {}
  // Call with a snapshot taken under the table lock, after releasing it.
  Result<void> Persist(uint64_t version, const std::string& text);
  static std::string Encode(const std::map<FolderKey, DeviceFolderBackup>& records);

  std::filesystem::path file_;
  Guarded<Table> table_;
  std::mutex writeMu_;
  uint64_t written_ = 0;  // guarded by writeMu_
};

}  // namespace halvo::device_sim
