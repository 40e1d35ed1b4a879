// The status listing: the configured folders merged with their last scan's
// figures, the device's records (refreshed in the background, never waited
// for), the live runs, and the failed files of each folder's last run.
//
// Thread safety: every public operation may be called from any thread. Each
// table has its own lock, held only for the table access itself (never
// across a device call or a log line).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/backup/run_sessions.h"
#include "agent/runtime/config_store.h"
#include "apiclient/client_base.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"
#include "device/proxy/client.h"
#include "records/backup_errors.h"
#include "records/folder_backup.h"

namespace halvo {

// The device's list of this client's backups, keyed by client folder path.
// Installed whole by each refresh and never changed afterwards.
using RemoteBackupMap = std::map<std::string, proxy::FolderBackup>;

class StatusListing {
 public:
  struct Options {
    DeviceID deviceID;
    std::string clientID;
    std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient;
    apiclient::RequestEditorFn authEditor;
    // The live runs; outlives the listing.
    const RunSessions* sessions = nullptr;
    // Told each folder whose device figures differ from its scan's.
    std::function<void(const std::string& folder)> outOfStep;
    // Refreshes of the device's records begin at least this far apart: a
    // listing within it of the last one's start has the next one begin when
    // the interval is over, so a page polling many times a second costs
    // the device one call a second.
    std::chrono::steady_clock::duration refreshInterval = std::chrono::seconds(1);
    // The device folder settings; outlive the listing.
    const ConfigStore* config = nullptr;
  };

  explicit StatusListing(Options options);
  // Waits for a device-record refresh under way.
  ~StatusListing();
  StatusListing(const StatusListing&) = delete;
  StatusListing& operator=(const StatusListing&) = delete;

  // The device's records as last refreshed; starts a refresh unless one is
  // running or due (see Options::refreshInterval), and never waits for it.
  std::shared_ptr<const RemoteBackupMap> GetRemoteBackups();
  Result<std::vector<FolderBackup>> GetBackups();

  // The failed files of the folder's last finished run; no cid and an empty
  // list before a run has finished since start-up.
  BackupErrors LastRunErrors(const std::string& folder) const;
  void KeepRunErrors(BackupErrors errors);

  // The figures of the folder's last scan.
  void RecordScan(const std::string& folder, int64_t count, int64_t size);
  std::optional<int64_t> FolderCount(const std::string& folder) const;
  std::optional<int64_t> FolderSize(const std::string& folder) const;

  // The folder was removed: what the listing kept of it goes.
  void Forget(const std::string& folder);

 private:
  friend class BackupServiceTestPeer;

  struct RemoteBackupsTable {
    bool isCallingRemoteBackups = false;  // a refresh is running or due
    std::optional<std::chrono::steady_clock::time_point> lastRefreshStart;
    std::shared_ptr<const RemoteBackupMap> remoteBackups = std::make_shared<const RemoteBackupMap>();
  };
  struct FolderStats {
    std::unordered_map<std::string, int64_t> folderCounts;
    std::unordered_map<std::string, int64_t> folderSizes;
  };

  void refreshRemoteBackups(std::chrono::steady_clock::duration delay);
  // What a record lacks, for the lines that say so.
  enum Missing : uint8_t { kNoCount = 1, kNoSize = 2, kNoRemote = 4 };
  // Sets the bits of `missing` for what the record lacks.
  Result<FolderBackup> record(const std::string& path, const BackupSettings& settings,
                              const RemoteBackupMap& remote, uint8_t& missing) const;
  // Says what each listed record lacks, once until it has it again: a page
  // polling the listing would otherwise write a line per folder per listing.
  void tellMissing(const std::vector<FolderBackup>& listed, const std::vector<uint8_t>& missing);
  void markOutOfStep(const FolderBackup& record);

  const DeviceID deviceID_;
  const ConfigStore& config_;
  const std::string clientID_;
  const std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient_;
  const apiclient::RequestEditorFn authEditor_;
  const RunSessions& sessions_;
  const std::function<void(const std::string&)> outOfStep_;
  const std::chrono::steady_clock::duration refreshInterval_;
  // Cancels the device-record refresh.
  const Context lifetime_;

  Guarded<RemoteBackupsTable> remoteBackups;
  Guarded<FolderStats> folderStats;
  // Per folder, the failures of its last finished run.
  Guarded<std::unordered_map<std::string, BackupErrors>> lastRunErrors;
  Guarded<std::jthread> refreshThread_;
  // Per folder, what the lines have said it lacks.
  Guarded<std::unordered_map<std::string, uint8_t>> toldMissing_;
};

}  // namespace halvo
