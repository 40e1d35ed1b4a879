/*
 * Holds the folder settings in memory and mirrors them to a YAML file. Load decodes the file into
 * the model; Update and Delete change the model under state_'s lock, take its full text and a new
 * version there, and pass both to Save, which writes under saveMu_ once state_'s lock is released,
 * so readers don't wait for the disk. Text is written by hand but read through yaml-cpp, so a new
 * setting needs a line in EmitSettings, one in DecodeConfig and a part in Update's comparison.
 */
#include "agent/runtime/config_store.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "agent/runtime/yaml_scalar.h"
#include "common/atomic_file.h"
#include "common/clean_path.h"
#include "common/logger.h"
#include "common/own_file.h"

namespace halvo {

namespace {

constexpr const char* kFileName = "config.yaml";
// Tens of thousands of folders take a few MiB.
constexpr size_t kLargestConfigFile = 64 << 20;
// EncodeConfig writes it and DecodeConfig looks it up: under another name, existing files would
// decode as an empty model.
constexpr const char* kRootKey = "backup_settings";

std::string ConfigPath(const std::string& folder) { return (std::filesystem::path(folder) / kFileName).string(); }

// The 12 blanks are the third level of the layout, below the device at 4 and the folder path at 8.
void EmitSettings(std::string& out, const BackupSettings& s) {
  const std::string indent(12, ' ');
  out += indent + "backupfolderpath: " + YamlScalar(s.BackupFolderPath) + "\n";
  out += indent + "lastcreatedtime: " + std::to_string(s.LastCreatedTime) + "\n";
  out += indent + "paused: " + (s.Paused ? "true" : "false") + "\n";
  out += indent + "keephistorycopy: " + (s.KeepHistoryCopy ? "true" : "false") + "\n";
}

// YAML readers take a plain "key:" only up to 1024 characters, so a longer
// key (a deep folder path) is written in the explicit form, "? key" and then
// ":" on a line of its own; otherwise the next start could not read the file.
constexpr size_t kLongestImplicitKey = 1024;

// Leaves the line open after the colon: the caller adds {} for an empty mapping or a line break
// before nested entries, whichever form the key took.
void AppendKey(std::string& out, const std::string& indent, const std::string& key) {
  std::string scalar = YamlScalar(key);
  // Compares the bytes of the scalar as written, not of the raw key. One of 1023 bytes still
  // shares its line with the colon; one of 1024 takes the explicit form.
  if (scalar.size() < kLongestImplicitKey) {
    out += indent + scalar + ":";
  } else {
    out += indent + "? " + scalar + "\n" + indent + ":";
  }
}

// A mapping or nothing; anything else is a decoding error.
bool IsEmptyOrMap(const YAML::Node& node, const std::string& where, std::string& error) {
  if (!node || node.IsNull()) return true;
  if (node.IsMap()) return true;
  error = where + ": expected a mapping";
  return false;
}

// Stores a folder's settings read from the file under the folder's clean
// form, the one key every operation uses. A file written before folders were
// cleaned may hold two spellings of one folder ("/a/b" and "/a/b/"): the
// entry already written clean wins, and of unclean ones the first in the
// file's order.
void Keep(FolderSettingsTable& table, const std::string& path, const BackupSettings& settings) {
  const std::string clean = CleanPath(path);
  if (clean == path) {
    table[clean] = settings;
  } else {
    table.try_emplace(clean, settings);
  }
}

}  // namespace

// The layout is fixed (4 blanks per level, keys in ascending order, {} for an
// empty mapping), so it is written directly rather than through an emitter.
Result<std::string> EncodeConfig(const ConfigModel& model) {
  std::string out = kRootKey;
  out += ":";
  if (model.BackupSettings.empty()) return out + " {}\n";
  out += "\n";
  // Both maps are ordered, so equal models give equal text. A device d with the folder /a puts d
  // at 4 blanks, /a at 8 and its settings at 12.
  for (const auto& [device, folders] : model.BackupSettings) {
    AppendKey(out, "    ", device);
    if (folders.empty()) {
      out += " {}\n";
      continue;
    }
    out += "\n";
    for (const auto& [path, settings] : folders) {
      AppendKey(out, "        ", path);
      out += "\n";
      EmitSettings(out, settings);
    }
  }
  return out;
}

Result<ConfigModel> DecodeConfig(const std::string& text) {
  ConfigModel model;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return model;
    if (!root.IsMap()) return Error("decode config: the document is not a mapping");
    std::string error;
    YAML::Node devices = root[kRootKey];
    if (!IsEmptyOrMap(devices, kRootKey, error)) return Error("decode config: " + error);
    if (!devices || devices.IsNull()) return model;
    for (const auto& device : devices) {
      auto id = device.first.as<std::string>();
      // The table is made before the device's value is looked at, so a device with nothing after
      // its key is kept, and DeviceFolderTable gives an empty table for it rather than nullopt.
      auto& table = model.BackupSettings[id];
      if (!IsEmptyOrMap(device.second, id, error)) return Error("decode config: " + error);
      if (device.second.IsNull()) continue;
      for (const auto& folder : device.second) {
        auto path = folder.first.as<std::string>();
        if (!IsEmptyOrMap(folder.second, path, error)) return Error("decode config: " + error);
        BackupSettings s;
        const YAML::Node& f = folder.second;
        // A missing or null key leaves the default of BackupSettings, so a file without
        // keephistorycopy loads as false, while Update takes true when the record has no value. A
        // value that doesn't convert throws in as() and ends in the catch below.
        if (f.IsMap()) {
          if (f["backupfolderpath"] && !f["backupfolderpath"].IsNull()) s.BackupFolderPath = f["backupfolderpath"].as<std::string>();
          if (f["lastcreatedtime"] && !f["lastcreatedtime"].IsNull()) s.LastCreatedTime = f["lastcreatedtime"].as<int64_t>();
          if (f["paused"] && !f["paused"].IsNull()) s.Paused = f["paused"].as<bool>();
          if (f["keephistorycopy"] && !f["keephistorycopy"].IsNull()) s.KeepHistoryCopy = f["keephistorycopy"].as<bool>();
        }
        Keep(table, path, s);
      }
    }
  } catch (const YAML::Exception& e) {
    return Error("decode config: " + std::string(e.what()));
  }
  return model;
}

namespace {

// A save ended by a kill or a power cut leaves its temporary file behind.
// Loading runs before anything saves, so every temporary there is such a
// leftover.
void RemoveLeftTemporaries(const std::string& folder) {
  const std::string prefix = std::string(kFileName) + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

Result<void> ConfigStore::Load(const std::string& folder) {
  RemoveLeftTemporaries(folder);
  std::string path = ConfigPath(folder);
  struct stat st {};
  // Only a missing file is created, then read back like any other. Other stat failures go on to
  // ReadOwnFile, so a file that exists but can't be reached is not replaced by an empty one.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto empty = EncodeConfig(ConfigModel{});
    if (!empty) return empty.error();
    if (auto r = WriteFileAtomically(path, *empty); !r) return r;
  }
  auto text = ReadOwnFile(path, kLargestConfigFile);
  if (!text) return text.error();
  auto model = DecodeConfig(*text);
  if (!model) return model.error();
  // The model is swapped in only after reading and decoding succeeded, so a failed Load leaves the
  // earlier model and save folder in place.
  state_.With([&](State& s) {
    s.model = std::move(*model);
    s.folder = folder;
    changed();
  });
  return Ok();
}

// Must run in the same hold of the lock as the change, so that a higher version is a later state
// of the model. Versions start at 1, above savedVersion_'s initial 0, so the first save is not
// skipped.
Result<ConfigStore::Snapshot> ConfigStore::SnapshotToSave(State& state) {
  if (state.folder.empty()) return Error("save config: no configuration has been loaded");
  auto text = EncodeConfig(state.model);
  if (!text) return text.error();
  return Snapshot{++state.version, std::move(*text), ConfigPath(state.folder)};
}

// If 6 gets the lock before 5, then 5 finds savedVersion_ at 6 and returns Ok without writing.
// savedVersion_ moves only after a successful write, so when 6 fails, a waiting 5 is still
// written.
Result<void> ConfigStore::Save(const Snapshot& snapshot) {
  std::lock_guard lock(saveMu_);
  if (snapshot.version <= savedVersion_) return Ok();
  if (auto r = WriteFileAtomically(snapshot.path, snapshot.text); !r) return r;
  savedVersion_ = snapshot.version;
  return Ok();
}

Result<bool> ConfigStore::Update(const DeviceID& deviceID, const FolderBackup& folderBackup) {
  const bool paused = folderBackup.Paused.value_or(false);
  const bool keepHistoryCopy = folderBackup.KeepHistoryCopy.value_or(true);
  const std::string folder = CleanPath(folderBackup.ClientFolderPath);
  std::optional<Result<Snapshot>> snapshot = state_.With([&](State& s) -> std::optional<Result<Snapshot>> {
    // This adds a missing device, but the unchanged return below needs an entry already in the
    // table, so it can't leave an empty device behind.
    auto& table = s.model.BackupSettings[deviceID];
    auto it = table.find(folder);
    if (it != table.end() && it->second.BackupFolderPath == folderBackup.BackupFolderPath &&
        it->second.Paused == paused && it->second.KeepHistoryCopy == keepHistoryCopy) {
      return std::nullopt;
    }
    int64_t created = 0;
    // An edit keeps the entry's creation time; a new entry, or one whose stored time is 0 or less,
    // gets the current Unix time in seconds.
    if (it != table.end() && it->second.LastCreatedTime > 0) {
      created = it->second.LastCreatedTime;
    } else {
      created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    table[folder] = BackupSettings{folderBackup.BackupFolderPath, created, paused, keepHistoryCopy};
    changed();
    return SnapshotToSave(s);
  });
  if (!snapshot) return false;
  if (!*snapshot) return snapshot->error();
  if (auto r = Save(**snapshot); !r) return r.error();
  return true;
}

// Erasing a device's last folder keeps the device, which is then saved as {}. The reason for a
// miss is carried out in `missing` so that logging happens outside the lock.
Result<void> ConfigStore::Delete(const DeviceID& deviceID, const std::string& folderPath) {
  enum class Missing { kNone, kDevice, kFolder } missing = Missing::kNone;
  std::optional<Result<Snapshot>> snapshot;
  state_.With([&](State& s) {
    auto device = s.model.BackupSettings.find(deviceID);
    if (device == s.model.BackupSettings.end()) {
      missing = Missing::kDevice;
    } else if (device->second.erase(CleanPath(folderPath)) == 0) {
      missing = Missing::kFolder;
    } else {
      changed();
      snapshot = SnapshotToSave(s);
    }
  });
  if (missing == Missing::kDevice) Log().Info("No folder backup found for device %s", deviceID);
  if (missing == Missing::kFolder) Log().Info("No backup of folder %s found for device %s", folderPath, deviceID);
  if (!snapshot) return Ok();
  if (!*snapshot) return snapshot->error();
  return Save(**snapshot);
}

// Takes no snapshot and no version; the next SnapshotToSave simply encodes a model without the
// entry. Changes() grows only if something was erased.
void ConfigStore::Forget(const DeviceID& deviceID, const std::string& folderPath) {
  const std::string folder = CleanPath(folderPath);
  state_.With([&](State& s) {
    if (auto device = s.model.BackupSettings.find(deviceID); device != s.model.BackupSettings.end()) {
      if (device->second.erase(folder) > 0) changed();
    }
  });
}

std::optional<FolderSettingsTable> ConfigStore::DeviceFolderTable(const DeviceID& deviceID) const {
  return state_.With([&](const State& s) -> std::optional<FolderSettingsTable> {
    auto it = s.model.BackupSettings.find(deviceID);
    if (it == s.model.BackupSettings.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<BackupSettings> ConfigStore::FolderSettings(const DeviceID& deviceID,
                                                          const std::string& folderPath) const {
  const std::string folder = CleanPath(folderPath);
  return state_.With([&](const State& s) -> std::optional<BackupSettings> {
    auto device = s.model.BackupSettings.find(deviceID);
    if (device == s.model.BackupSettings.end()) return std::nullopt;
    auto it = device->second.find(folder);
    if (it == device->second.end()) return std::nullopt;
    return it->second;
  });
}

// The copy lets a caller walk the settings without holding the lock.
ConfigModel ConfigStore::Model() const {
  return state_.With([](const State& s) { return s.model; });
}

}  // namespace halvo
