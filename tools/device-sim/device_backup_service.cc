/*
 * Answers the backup service's requests by checking the wire values first and touching records or
 * disk only afterwards. A run starts in RunFolderBackup, which either just stores the record or
 * compares the client's inventory with the stored files and answers what to transfer. That check
 * leaves its result in inventories_, where CompleteFolderBackup finds it to work out the final
 * figures without looking at every file again. Deleting records drops the matching check results
 * too. Heartbeats have their own table and need no backup record.
 */
#include "device_backup_service.h"

#include "backup_folder_path.h"
#include "common/release_memory.h"
#include "server_check_request.h"
#include "wire_time.h"

namespace halvo::device_sim {

namespace {

// Query booleans as the client sends them.
std::optional<bool> ParseBool(const std::string& text) {
  // Exact match only: "True", "1" and "" give nullopt, which the callers turn into a 400.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Runs inside the store's Upsert. An optional field is replaced only when the request carries it,
// so a request without client_name keeps the stored name; the path and InProgress are set
// regardless.
void TakeRequestFields(DeviceFolderBackup& record, const DeviceFolderBackup& request, const std::string& backupPath) {
  record.BackupFolderPath = backupPath;
  if (request.ClientName) record.ClientName = request.ClientName;
  if (request.ClientType) record.ClientType = request.ClientType;
  if (request.KeepHistoryCopy) record.KeepHistoryCopy = request.KeepHistoryCopy;
  record.InProgress = true;
}

Reply StoreFailure(const Error& e) { return MessageReply(500, e.text()); }

}  // namespace

DeviceBackupService::DeviceBackupService(FolderBackupStore& store, const StorageTree& storage, StoredFileHashes& hashes,
                                         int transferPort)
    : store_(store), storage_(storage), hashes_(hashes), transferPort_(std::to_string(transferPort)) {}

Reply DeviceBackupService::RunFolderBackup(const std::string& clientId, const std::optional<std::string>& prepareOnly,
                                           std::string_view body) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  // An absent prepare_only means a full server check.
  bool prepare = false;
  if (prepareOnly) {
    auto parsed = ParseBool(*prepareOnly);
    if (!parsed) return MessageReply(400, "invalid prepare_only: \"" + *prepareOnly + "\"");
    prepare = *parsed;
  }
  auto decoded = DecodeBackupRequest(body);
  if (!decoded) return MessageReply(400, "invalid request body: " + decoded.error().text());
  const DeviceFolderBackup& request = decoded->record;
  if (request.ClientFolderPath.empty()) return MessageReply(400, "client_folder_path is required");
  FolderKey key{clientId, request.ClientFolderPath};
  auto before = store_.Get(key);
  auto backupPath = BackupFolderPathFor(request.BackupFolderPath, clientId, request.ClientFolderPath,
                                        before ? before->BackupFolderPath : "");
  if (!backupPath) return MessageReply(400, backupPath.error().text());
  if (prepare) return Prepare(key, request, *backupPath);
  // `request` refers into `decoded`, so nothing may read it after this move.
  Reply reply = ServerCheck(key, std::move(*decoded), *backupPath);
  // The check parsed and compared an inventory of every file on a connection
  // thread; without this its arena keeps that memory until the run ends,
  // and a check that no completion follows would keep it for good.
  ReleaseFreedMemory();
  return reply;
}

// Marks the folder as in progress without comparing files. inventories_ is left alone, so an
// earlier check's result stays in use until the next ServerCheck.
Reply DeviceBackupService::Prepare(const FolderKey& key, const DeviceFolderBackup& request, const std::string& backupPath) {
  auto record = store_.Upsert(key, [&](DeviceFolderBackup& r) { TakeRequestFields(r, request, backupPath); });
  if (!record) return StoreFailure(record.error());
  return DataReply(*record);
}

Reply DeviceBackupService::ServerCheck(const FolderKey& key, BackupRequest request, const std::string& backupPath) {
  auto inventory = ClientInventory(std::move(request.sizes), std::move(request.hashes));
  if (!inventory) return MessageReply(400, inventory.error().text());
  // Read before the comparison on purpose. If it reads 5 and a DELETE during Compare makes it 6,
  // CountStored sees the difference and counts every listed file again; read afterwards, the 6
  // would hide that removal.
  const uint64_t removals = storage_.Removals();
  StoredFolder folder(storage_, hashes_, backupPath);
  InventoryComparison comparison = folder.Compare(*inventory);

  auto checked = std::make_shared<CheckedFolder>();
  checked->files.reserve(inventory->size());
  // Moves the paths out instead of copying them, which is only possible once Compare is done with
  // the inventory.
  for (auto& file : *inventory) checked->files.push_back(std::move(file.path));
  inventory->clear();
  checked->kept = comparison.kept;
  checked->wanted = std::move(comparison.wantedPaths);
  checked->removals = removals;
  // Replaces the folder's earlier check. A CountStored still working on the old one holds its own
  // shared_ptr, so that list stays alive.
  inventories_.With([&](auto& t) { t[key] = std::move(checked); });

  auto record = store_.Upsert(key, [&](DeviceFolderBackup& r) {
    // Only the sizes and hashes were moved out of `request` above; its record is still whole.
    TakeRequestFields(r, request.record, backupPath);
    r.BackupFolderCount = comparison.figures.count;
    r.BackupFolderSize = comparison.figures.size;
  });
  if (!record) return StoreFailure(record.error());
  DeviceFolderBackup answer = std::move(*record);
  // The port and the transfer list go on the answer after the Upsert, so its callback does not put
  // them into the record. When nothing is wanted, the port is left out and the list is empty.
  if (!comparison.transferList.empty()) answer.TransferPort = transferPort_;
  answer.ClientFolderFileTransferList = std::move(comparison.transferList);
  return DataReply(answer);
}

// Picks the cheapest count that is still right: everything stored when no check is known, all
// files of the check when something was removed since, otherwise only the wanted files plus the
// figures kept from the check. With 90 files kept and 8 wanted ones found now, the count is 98.
StoredFigures DeviceBackupService::CountStored(const FolderKey& key, const std::string& backupPath) {
  auto checked = inventories_.With([&](auto& t) -> std::shared_ptr<const CheckedFolder> {
    auto it = t.find(key);
    // Copying the pointer out lets the slow disk count run without the lock.
    return it == t.end() ? nullptr : it->second;
  });
  StoredFolder folder(storage_, hashes_, backupPath);
  if (!checked) return folder.CountAll();
  // The removal count covers the whole tree, so a DELETE in another folder also leads here; that
  // costs time but does not change the figures.
  if (checked->removals != storage_.Removals()) return folder.CountListed(checked->files);
  // Nothing stored went since the check: the files it did not want are as
  // it found them, and uploads changed only the wanted ones.
  StoredFigures figures = folder.CountListed(checked->wanted);
  figures.count += checked->kept.count;
  figures.size += checked->kept.size;
  return figures;
}

// Needs an existing record, else 404. A failed run also gets new figures and a new time and ends
// InProgress; LastBackupSucceeded alone tells it from a successful one.
Reply DeviceBackupService::CompleteFolderBackup(const std::string& clientId,
                                                const std::optional<std::string>& clientFolderPath,
                                                const std::optional<std::string>& success) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  if (!clientFolderPath || clientFolderPath->empty()) return MessageReply(400, "client_folder_path is required");
  if (!success) return MessageReply(400, "success is required");
  auto succeeded = ParseBool(*success);
  if (!succeeded) return MessageReply(400, "invalid success: \"" + *success + "\"");
  FolderKey key{clientId, *clientFolderPath};
  auto before = store_.Get(key);
  if (!before) return MessageReply(404, "folder backup not found");
  // Counted before Update, so that its callback only assigns values and does no disk work.
  StoredFigures figures = CountStored(key, before->BackupFolderPath);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto record = store_.Update(key, [&](DeviceFolderBackup& r) {
    r.LastBackupSucceeded = *succeeded;
    r.LastBackupTime = now.count();
    r.InProgress = false;
    r.BackupFolderCount = figures.count;
    r.BackupFolderSize = figures.size;
  });
  if (!record) {
    // The record can be deleted between the Get above and the Update, which then answers the same
    // 404.
    if (record.error().Is(Error::Kind::kNotFound)) return MessageReply(404, "folder backup not found");
    return StoreFailure(record.error());
  }
  // The run's server check parsed and answered an inventory of every file on
  // the connection threads; without this their arenas keep that memory and
  // the device grows with every run.
  ReleaseFreedMemory();
  return DataReply(*record);
}

Reply DeviceBackupService::GetFolderBackupsByClientID(const std::string& clientId,
                                                      const std::optional<std::string>& clientFolderPath) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  std::vector<DeviceFolderBackup> records;
  // A single record is still answered as a list of one, so both forms of the request give an
  // array.
  if (clientFolderPath) {
    auto record = store_.Get(FolderKey{clientId, *clientFolderPath});
    if (!record) return MessageReply(404, "folder backup not found");
    records.push_back(std::move(*record));
  } else {
    records = store_.ListClient(clientId);
  }
  return DataReply(records);
}

Reply DeviceBackupService::GetAllFolderBackups() {
  // Starts as an object so that an empty store answers {} and not null.
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [clientId, records] : store_.ListAll()) data[clientId] = records;
  return DataReply(std::move(data));
}

// Without a folder path, all of the client's records go. Only records and check results are
// dropped here, not stored files.
Reply DeviceBackupService::DeleteFolderBackup(const std::string& clientId,
                                              const std::optional<std::string>& clientFolderPath) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  auto removed = store_.Remove(clientId, clientFolderPath);
  if (!removed) return StoreFailure(removed.error());
  if (*removed == 0) return MessageReply(404, "folder backup not found");
  // A check result left behind would limit the figures of a later record for the same folder to
  // the old file list.
  inventories_.With([&](auto& t) {
    for (auto it = t.begin(); it != t.end();) {
      bool match = it->first.clientId == clientId && (!clientFolderPath || it->first.clientFolderPath == *clientFolderPath);
      // erase returns the next iterator; the erased one must not be advanced.
      it = match ? t.erase(it) : std::next(it);
    }
  });
  return MessageReply(200, "deleted");
}

Reply DeviceBackupService::SendHeartbeat(const std::string& clientId) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  auto now = std::chrono::system_clock::now();
  // Only the latest time is kept, and only in memory, so a restart forgets it.
  heartbeats_.With([&](auto& t) { t[clientId] = now; });
  return MessageReply(200, "ok");
}

Reply DeviceBackupService::GetHeartbeat(const std::string& clientId) {
  auto id = CheckClientId(clientId);
  if (!id) return MessageReply(400, id.error().text());
  auto last = heartbeats_.With([&](auto& t) -> std::optional<std::chrono::system_clock::time_point> {
    auto it = t.find(clientId);
    if (it == t.end()) return std::nullopt;
    return it->second;
  });
  if (!last) return MessageReply(404, "no heartbeat received from client " + clientId);
  return DataReply(nlohmann::json{{"last_heartbeat", Rfc3339Utc(*last)}});
}

}  // namespace halvo::device_sim
