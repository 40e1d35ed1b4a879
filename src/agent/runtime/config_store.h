// The per-device folder settings in config.yaml.
//
// Config is read once at start-up (LoadConfig) and then changed in memory;
// every read, walk or change of it holds configMu. UpdateConfig and
// DeleteFromConfig take the text of Config with the change under configMu
// and save it after releasing it; saves are ordered by the change they carry,
// so the file always matches a complete state of Config, the latest once the
// saves are done. A save writes a temporary file in the same folder, syncs it
// and renames it over config.yaml, so a crash or a full disk leaves the old
// file whole.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// The process-wide configuration and its lock.
extern ConfigModel Config;
extern std::mutex configMu;

// Folders are keyed by their clean form (CleanPath): every function here
// cleans the folder path it is given, and LoadConfig cleans the keys it
// reads, so a file written with "/a/b/" loads as /a/b and is written clean
// at its next save.
//
// Fills Config from configFolder/config.yaml, creating the file (mode 0600,
// empty configuration) when it does not exist. A file that cannot be read or
// decoded is an error and is left untouched. Temporary files that a save
// ended by a crash left behind (config.yaml.tmp-*) are removed first. After
// a successful load, UpdateConfig and DeleteFromConfig save to that folder;
// before one, their saves fail.
Result<void> LoadConfig(const std::string& configFolder);

// Stores the folder's settings (only ClientFolderPath, BackupFolderPath,
// Paused and KeepHistoryCopy of the record are read) and saves. Returns
// whether the entry was created or altered; an unchanged entry is not saved.
Result<bool> UpdateConfig(const DeviceID& deviceID, const FolderBackup& folderBackup);

// Removes the folder's entry and saves. A device or folder that is not
// configured is no error (an information line is logged instead).
Result<void> DeleteFromConfig(const DeviceID& deviceID, const std::string& folderPath);

// The YAML text of a configuration, exactly as the file holds it.
Result<std::string> EncodeConfig(const ConfigModel& model);
Result<ConfigModel> DecodeConfig(const std::string& text);

// Copies of parts of Config, each taken under configMu.
std::optional<FolderSettingsTable> DeviceFolderTable(const DeviceID& deviceID);
std::optional<BackupSettings> FolderSettings(const DeviceID& deviceID, const std::string& folderPath);

}  // namespace halvo
