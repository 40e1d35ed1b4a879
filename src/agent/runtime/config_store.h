// The per-device folder settings in config.yaml.
//
// A ConfigStore is filled once at start-up (Load) and then changed in memory;
// every read, walk or change of its model holds the store's lock, and only
// for that. Update and Delete take the text of the model with the change
// under that lock and save it after releasing it; saves are ordered by the
// change they carry, so the file always matches a complete state of the
// model, the latest once the saves are done. A save writes a temporary file
// in the same folder, syncs it and renames it over config.yaml, so a crash or
// a full disk leaves the old file whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/result.h"
#include "records/folder_backup.h"

namespace halvo {

using DeviceID = std::string;

struct BackupSettings {
  std::string BackupFolderPath;
  int64_t LastCreatedTime = 0;
  bool Paused = false;
  bool KeepHistoryCopy = false;

  bool operator==(const BackupSettings&) const = default;
};

using FolderSettingsTable = std::map<std::string, BackupSettings>;

struct ConfigModel {
  std::map<DeviceID, FolderSettingsTable> BackupSettings;
};

// The device folder settings and the file they are saved to. Thread-safe.
//
// Folders are keyed by their clean form (CleanPath): every method cleans the
// folder path it is given, and Load cleans the keys it reads, so a file
// written with "/a/b/" loads as /a/b and is written clean at its next save.
class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Fills the model from configFolder/config.yaml, creating the file (mode
  // 0600, empty configuration) when it does not exist. A file that cannot be
  // read or decoded is an error and is left untouched. Temporary files that a
  // save ended by a crash left behind (config.yaml.tmp-*) are removed first.
  // After a successful load, Update and Delete save to that folder; before
  // one, their saves fail.
  Result<void> Load(const std::string& configFolder);

  // Stores the folder's settings (only ClientFolderPath, BackupFolderPath,
  // Paused and KeepHistoryCopy of the record are read) and saves. Returns
  // whether the entry was created or altered; an unchanged entry is not
  // saved.
  Result<bool> Update(const DeviceID& deviceID, const FolderBackup& folderBackup);

  // Removes the folder's entry and saves. A device or folder that is not
  // configured is no error (an information line is logged instead).
  Result<void> Delete(const DeviceID& deviceID, const std::string& folderPath);

  // Removes the folder's entry from memory only: the file loses it at the
  // next save.
  void Forget(const DeviceID& deviceID, const std::string& folderPath);

  // Copies of parts of the model, each taken under the store's lock.
  std::optional<FolderSettingsTable> DeviceFolderTable(const DeviceID& deviceID) const;
  std::optional<BackupSettings> FolderSettings(const DeviceID& deviceID, const std::string& folderPath) const;
  ConfigModel Model() const;
  // Grows with every change of the model (Load included), so a reader that
  // kept a copy knows whether it is still the model's: read it before the
  // copy.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  struct Snapshot {
    uint64_t version;
    std::string text;
    std::string path;
  };
  struct State {
    ConfigModel model;
    // The folder that Load read; saves go there.
    std::string folder;
    // Every change of the model that is saved gets the next version.
    uint64_t version = 0;
  };

  // The text of the model with its new version, and where it goes; called
  // under the store's lock.
  static Result<Snapshot> SnapshotToSave(State& state);
  // Called under state_'s lock after the model changed.
  void changed() { changes_.fetch_add(1, std::memory_order_release); }
  // Writes the snapshot unless a later one has been written already.
  Result<void> Save(const Snapshot& snapshot);

  Guarded<State> state_;
  // Bumped under state_'s lock after each change of the model.
  std::atomic<uint64_t> changes_{0};
  // config.yaml is written one save at a time, outside state_'s lock; a save
  // whose version is older than the file's is skipped, as the file already
  // holds a later state that includes it.
  std::mutex saveMu_;
  uint64_t savedVersion_ = 0;  // guarded by saveMu_
};

// The YAML text of a configuration, exactly as the file holds it.
Result<std::string> EncodeConfig(const ConfigModel& model);
Result<ConfigModel> DecodeConfig(const std::string& text);

}  // namespace halvo
