// The status listing: the configured folders merged with their last scan's
// figures, the device's records (refreshed in the background, never waited
// for), the live runs, the failed files of each folder's last run, and the
// agent's own outcome of it (FolderOutcomes), which wins over a device
// record that is older: a run whose report never reached the device is
// still listed as it ended. It also tells since when each folder is behind,
// and warns in the log about folders behind for a day.
//
// The records are kept between listings: each table they are made of counts
// its changes, and a listing whose counts, device records and folders on
// disk are those of the last one built gives the same records, reading
// again only the live values of the running folders. So a page or a client
// polling the listing costs a look at each folder on disk, not a rebuild.
//
// Thread safety: every public operation may be called from any thread. Each
// table has its own lock, held only for the table access itself (never
// across a device call or a log line).
#pragma once

#include <atomic>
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

#include "agent/backup/folder_examination.h"
#include "agent/backup/folder_outcomes.h"
#include "agent/backup/run_sessions.h"
#include "agent/runtime/agent_state.h"
#include "agent/runtime/config_store.h"
#include "apiclient/client_base.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"
#include "device/proxy/client.h"
#include "records/backup_errors.h"
#include "records/folder_backup.h"
#include "records/folder_listing.h"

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
    // Where the folders' outcomes are kept; an unsaved state when empty.
    std::shared_ptr<AgentState> state;
    // The time of outcomes and warnings; system_clock::now when empty.
    FolderOutcomes::WallClock wallClock;
  };

  // A folder behind this long is named in the log, and again at each
  // kBehindWarningRepeat while it stays so.
  static constexpr std::chrono::hours kBehindWarningAfter{24};
  static constexpr std::chrono::hours kBehindWarningRepeat{6};

  explicit StatusListing(Options options);
  // Waits for a device-record refresh under way.
  ~StatusListing();
  StatusListing(const StatusListing&) = delete;
  StatusListing& operator=(const StatusListing&) = delete;

  // The device's records as last refreshed; starts a refresh unless one is
  // running or due (see Options::refreshInterval), and never waits for it.
  std::shared_ptr<const RemoteBackupMap> GetRemoteBackups();
  Result<std::vector<FolderBackup>> GetBackups();
  // The same listing with its records shared: while nothing a record is
  // made of has changed (the settings, the scan figures, the device's
  // records, the runs and their live values, the outcomes, whether the
  // folder can be examined), a listing gives the same record, and the same
  // listing when no record changed. Every listing examines each folder on
  // disk and reads the live values of the running folders afresh.
  Result<std::shared_ptr<const FolderListing>> Listing();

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

  // The runs' beginnings and ends, and changes no run has covered yet (see
  // FolderOutcomes).
  void RunStarted(const std::string& folder) { outcomes_.RunStarted(folder); }
  void RunEnded(const std::string& folder, const std::string& cid, const Result<void>& result);
  void FolderChanged(const std::vector<std::string>& folders);
  std::optional<FolderOutcome> Outcome(const std::string& folder) const { return outcomes_.Get(folder); }

  // Logs each configured folder behind for kBehindWarningAfter, once, and
  // again every kBehindWarningRepeat while it stays behind. The heartbeat
  // calls it.
  void WarnLongBehind();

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

  // The change counts of what the records are made of, each read before
  // the thing it counts.
  struct Changes {
    uint64_t config = 0;
    uint64_t stats = 0;
    uint64_t sessions = 0;
    uint64_t outcomes = 0;
    bool operator==(const Changes&) const = default;
  };
  // What a listing was made of and what it gave. A listing made of the
  // same gives the same records; only the running folders' live values are
  // read again.
  struct Built {
    Changes changes;
    std::shared_ptr<const FolderSettingsTable> table;
    std::shared_ptr<const RemoteBackupMap> remote;
    std::vector<bool> gone;  // in the table's order: the folder could not be examined
    std::shared_ptr<const FolderListing> listing;
    // The folders found out of step: a listing served from this tells the
    // triggers (and the outcomes, when `behind`) again, as building it did.
    struct OutOfStep {
      std::string folder;
      bool behind;
    };
    std::vector<OutOfStep> outOfStep;
    // The running folders' places in `listing`, and their runs.
    struct Running {
      size_t at;
      BackupSession session;
    };
    std::vector<Running> running;
  };

  void refreshRemoteBackups(std::chrono::steady_clock::duration delay);
  // Builds every record afresh.
  Result<std::shared_ptr<const FolderListing>> rebuild(const Changes& changes,
                                                       std::shared_ptr<const FolderSettingsTable> table,
                                                       std::shared_ptr<const RemoteBackupMap> remote,
                                                       std::vector<bool> gone,
                                                       const std::shared_ptr<const Built>& last);
  // The listing `last` gave, with the running folders' live values read
  // again.
  Result<std::shared_ptr<const FolderListing>> reuse(const std::shared_ptr<const Built>& last);
  void install(std::shared_ptr<const Built> built);
  // What a record lacks, for the lines that say so.
  enum Missing : uint8_t { kNoCount = 1, kNoSize = 2, kNoRemote = 4 };
  // Sets the bits of `missing` for what the record lacks.
  Result<FolderBackup> record(const std::string& path, const BackupSettings& settings, bool gone,
                              const RemoteBackupMap& remote, const BackupSession* live, uint8_t& missing) const;
  // Says what each listed record lacks, once until it has it again: a page
  // polling the listing would otherwise write a line per folder per listing.
  void tellMissing(const std::vector<FolderBackup>& listed, const std::vector<uint8_t>& missing);
  enum class Step : uint8_t { kInStep, kOutOfStep, kBehind };
  // `record` holds the device's figures and times, not yet the agent's.
  Step outOfStep(const FolderBackup& record) const;
  void tellOutOfStep(const std::string& folder, bool behind);
  // The agent's own outcome and behind time over the device's.
  void applyOutcome(FolderBackup& record) const;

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
  // Bumped under folderStats' lock after each change of it.
  std::atomic<uint64_t> statsChanges_{0};
  // Per folder, the failures of its last finished run.
  Guarded<std::unordered_map<std::string, BackupErrors>> lastRunErrors;
  FolderOutcomes outcomes_;
  // Per folder: the behind time it was last warned about, and when.
  struct Warned {
    int64_t behindSince;
    int64_t at;
  };
  Guarded<std::unordered_map<std::string, Warned>> behindWarnings_;
  Guarded<std::jthread> refreshThread_;
  // Per folder, what the lines have said it lacks.
  Guarded<std::unordered_map<std::string, uint8_t>> toldMissing_;
  // Whether each folder can be examined on disk, looked at for every
  // listing (in sweeps shared by listings at the same moment).
  FolderExamination examination_;
  // The last listing built (the pointer only).
  Guarded<std::shared_ptr<const Built>> built_;
};

}  // namespace halvo
