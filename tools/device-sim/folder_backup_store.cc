/*
 * Holds the records in a sorted map and mirrors them to a JSON file. A change edits the map, takes
 * the next version number and encodes the full map, all under one table lock; the text then goes
 * to Persist, which writes it under a separate lock. Slow disk writes therefore do not hold up
 * readers, which copy records out under the table lock alone. Versions put the writes in order,
 * since snapshots can reach Persist in a different order than they were taken.
 */
#include "folder_backup_store.h"

#include "common/atomic_file.h"
#include "wire_json.h"

namespace halvo::device_sim {

Result<std::unique_ptr<FolderBackupStore>> FolderBackupStore::Open(std::filesystem::path file) {
  std::unique_ptr<FolderBackupStore> store(new FolderBackupStore(file));
  auto text = ReadWholeFile(file);
  if (!text) {
    // No file yet means an empty store; the file first appears with the first persisted change.
    if (text.error().Is(Error::Kind::kNotFound)) return store;
    return text.error();
  }
  try {
    auto j = nlohmann::json::parse(*text);
    std::map<FolderKey, DeviceFolderBackup> records;
    for (const auto& item : j.at("folder_backups")) {
      auto record = item.get<DeviceFolderBackup>();
      // Both members are needed because the map key is rebuilt from them. When two records in the
      // file share a key, the later one wins.
      if (!record.ClientId || record.ClientFolderPath.empty()) throw std::runtime_error("record without client_id or client_folder_path");
      records[FolderKey{*record.ClientId, record.ClientFolderPath}] = std::move(record);
    }
    // The table is filled only after the whole list has decoded. Its version stays 0, equal to
    // written_, so the first change gets version 1 and is written.
    store->table_.With([&](Table& t) { t.records = std::move(records); });
  } catch (const std::exception& e) {
    return Error("decode " + file.string() + ": " + e.what());
  }
  return store;
}

std::string FolderBackupStore::Encode(const std::map<FolderKey, DeviceFolderBackup>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, record] : records) list.push_back(record);
  return WireDump(nlohmann::json{{"folder_backups", std::move(list)}}, 1) + "\n";
}

Result<void> FolderBackupStore::Persist(uint64_t version, const std::string& text) {
  std::lock_guard lock(writeMu_);
  // If version 6 was written before version 5 arrives here, 5 is skipped and still reports
  // success: the text of 6 was encoded later and already contains that change.
  if (version <= written_) return Ok();
  auto written = WriteFileAtomically(file_, text);
  if (!written) return written.error().Wrap("persist folder backups");
  // Raised only after a successful write. If writing 6 fails, written_ stays at 5, and version 7
  // writes the full table including the change of 6.
  written_ = version;
  return Ok();
}

namespace {

struct Snapshot {
  std::optional<DeviceFolderBackup> record;
  uint64_t version = 0;
  std::string text;
};

}  // namespace

Result<DeviceFolderBackup> FolderBackupStore::Upsert(const FolderKey& key,
                                                     const std::function<void(DeviceFolderBackup&)>& change) {
  Snapshot s = table_.With([&](Table& t) {
    auto [it, added] = t.records.try_emplace(key);
    if (added) {
      it->second.ClientId = key.clientId;
      it->second.ClientFolderPath = key.clientFolderPath;
    }
    // The change must leave ClientId and ClientFolderPath alone: the map key would not follow
    // them, and Open would load the record under another key.
    change(it->second);
    return Snapshot{it->second, ++t.version, Encode(t.records)};
  });
  auto persisted = Persist(s.version, s.text);
  if (!persisted) return persisted.error();
  return *s.record;
}

Result<DeviceFolderBackup> FolderBackupStore::Update(const FolderKey& key,
                                                     const std::function<void(DeviceFolderBackup&)>& change) {
  Snapshot s = table_.With([&](Table& t) {
    auto it = t.records.find(key);
    // The empty snapshot has no record, which marks "not found" for the code below; no version is
    // used up and nothing is written.
    if (it == t.records.end()) return Snapshot{};
    change(it->second);
    return Snapshot{it->second, ++t.version, Encode(t.records)};
  });
  if (!s.record) return Error("folder backup not found", Error::Kind::kNotFound);
  auto persisted = Persist(s.version, s.text);
  if (!persisted) return persisted.error();
  return *s.record;
}

std::optional<DeviceFolderBackup> FolderBackupStore::Get(const FolderKey& key) const {
  return table_.With([&](const Table& t) -> std::optional<DeviceFolderBackup> {
    auto it = t.records.find(key);
    if (it == t.records.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<DeviceFolderBackup> FolderBackupStore::ListClient(const std::string& clientId) const {
  return table_.With([&](const Table& t) {
    std::vector<DeviceFolderBackup> out;
    // Keys sort by client first and then by path, and "" sorts before every other path, so the
    // search lands on the client's first record and the loop stops at the next client.
    for (auto it = t.records.lower_bound(FolderKey{clientId, ""}); it != t.records.end() && it->first.clientId == clientId; ++it) {
      out.push_back(it->second);
    }
    return out;
  });
}

std::map<std::string, std::vector<DeviceFolderBackup>> FolderBackupStore::ListAll() const {
  return table_.With([&](const Table& t) {
    std::map<std::string, std::vector<DeviceFolderBackup>> out;
    for (const auto& [key, record] : t.records) out[key.clientId].push_back(record);
    return out;
  });
}

Result<size_t> FolderBackupStore::Remove(const std::string& clientId, const std::optional<std::string>& clientFolderPath) {
  Snapshot s;
  size_t removed = table_.With([&](Table& t) {
    size_t n = 0;
    if (clientFolderPath) {
      n = t.records.erase(FolderKey{clientId, *clientFolderPath});
    } else {
      auto first = t.records.lower_bound(FolderKey{clientId, ""});
      auto last = first;
      while (last != t.records.end() && last->first.clientId == clientId) ++last, ++n;
      t.records.erase(first, last);
    }
    // Removing nothing takes no version and writes no file; the caller gets 0, not an error.
    if (n > 0) {
      s.version = ++t.version;
      s.text = Encode(t.records);
    }
    return n;
  });
  if (removed > 0) {
    auto persisted = Persist(s.version, s.text);
    if (!persisted) return persisted.error();
  }
  return removed;
}

}  // namespace halvo::device_sim
