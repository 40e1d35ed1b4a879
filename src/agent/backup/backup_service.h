// BackupService: everything about backups of this device. It holds the
// device identity, the client of the device backup API, the access token,
// and the run-time tables that runs, triggers and the status listing share.
//
// Everything it reads of the agent's settings comes in its Options.
//
// Thread safety: every public operation may be called from any thread. Each
// table has its own lock, held only for the table access itself (never
// across a device call, a log line or a run, and never two at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agent/backup/event_sink.h"
#include "agent/backup/folder_filter.h"
#include "agent/backup/hash_cache.h"
#include "agent/backup/run_progress.h"
#include "agent/backup/run_queue.h"
#include "agent/events/property_map.h"
#include "agent/runtime/agent_state.h"
#include "agent/runtime/config_store.h"
#include "apiclient/client_base.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/inventory.h"
#include "common/result.h"
#include "device/proxy/client.h"
#include "records/backup_errors.h"
#include "records/folder_backup.h"

namespace halvo {

struct RunTasks;

struct BackupSession {
  std::function<void()> cancel;
  std::shared_ptr<PropertyMap> eventPropertyMap;
  // Tells this run's entry apart from a replacement registered under the same
  // folder after a restart, so a stopped run never removes its replacement.
  uint64_t runID = 0;
  // Remaining bytes and failed files, for local clients.
  std::shared_ptr<RunProgress> progress;
};

// The device's list of this client's backups, keyed by client folder path.
// Installed whole by each refresh and never changed afterwards.
using RemoteBackupMap = std::map<std::string, proxy::FolderBackup>;

// A step of the status listing's record building.
using FolderBackupBuilder = std::function<Result<FolderBackup>(std::optional<FolderBackup>)>;

// The points in time of change marks come from here, so quiet periods can be
// tested without sleeping.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// How many runs go on at once; the others wait for a free run worker.
inline constexpr int kMaxRunsAtOnce = 4;

// What runs need of the agent's settings; fixed for the service's life.
struct RunSettings {
  std::string ClientID;
  std::string ClientName;
  std::string ClientType;
  // Host of the device's WebDAV endpoint; its port comes with each server check.
  std::string DeviceHost;
  int scanThrottling = 4;
  int transferThrottling = 4;
  // The agent's config folder, which holds the folders' hash caches.
  std::string ConfigFolder;
  // The agent's log folder. It and the config folder are never backed up.
  std::string LogFolder;
};

class BackupService {
 public:
  struct Options {
    std::string gatewayURL;
    std::string authenticationToken;
    DeviceID deviceID;
    std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient;
    std::shared_ptr<EventSink> events;
    RunSettings settings;
    MonotonicClock clock;  // steady_clock::now when empty
    HashCacheOptions hashCache;  // the scrub's share and bounds, the clock of file times
    int maxRunsAtOnce = kMaxRunsAtOnce;
    // The agent's own state in its config folder; an unsaved one when empty.
    std::shared_ptr<AgentState> state;
  };

  explicit BackupService(Options options);
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Authentication.
  void UpdateAuthentication(const std::string& token);
  // The request editor of every device call: sets Authorization to the token
  // exactly as stored, or nothing while the token is empty. Never fails.
  Result<void> UpdateRequestWithAuthentication(const Context& ctx, apiclient::HttpRequest& request) const;
  apiclient::RequestEditorFn AuthEditor() const;

  // Runs. At most Options::maxRunsAtOnce runs go on at once, each on a
  // long-lived run worker; a run asked for beyond that waits, as a record
  // without a thread, until a worker is free. A waiting run has no session
  // yet (the listing shows it not in progress) and sends no event; stopping
  // its folder drops it, and at most one run of a folder waits at a time.
  //
  // StartBackupAndSync queues the run and returns once it has ended (with
  // its error), or at once when it is refused or dropped (no error), or when
  // `ctx` ends first (its error; the run, a child of `ctx`, ends too).
  Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                  const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart);
  // What a queued run calls on its worker: `beforeStart` just before the run
  // begins (the run waits for it), `done` once with how the run ended (no
  // error when it was refused or dropped before it began).
  struct QueuedRunHooks {
    std::function<void(const Context&)> beforeStart;
    std::function<void(const Result<void>&)> done;
  };
  // The same admission, but returns at once: the run goes on under `ctx` on
  // a run worker. Takes no thread and cannot fail; `done` hears the outcome.
  void QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                          const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart,
                          QueuedRunHooks hooks = {});
  Result<void> SendLastBackupSucceeded(const Context& ctx, const std::string& folderPath, bool success);
  Result<void> StopBackup(const std::string& clientFolderPath, bool keep);

  // Status listing.
  std::vector<std::string> GetClientFolderPaths(bool includePaused) const;
  std::shared_ptr<const RemoteBackupMap> GetRemoteBackups();
  Result<std::vector<FolderBackup>> GetBackups();
  // The failed files of the folder's last finished run; no cid and an empty
  // list before a run has finished since start-up.
  BackupErrors LastRunErrors(const std::string& clientFolderPath) const;

  // Triggers.
  // Fixes the folders that get start-up runs: those configured now. The agent
  // calls it before its local API listens, so that a folder the API adds in
  // the meantime gets the API's run only, not a start-up run that the API's
  // restart would cancel. Without it, Start takes the folders configured
  // when it begins.
  void TakeStartupFolders();
  void Start(const Context& ctx, std::chrono::milliseconds interval);
  // One periodic check of both mark tables; the trigger loop calls it once a
  // second.
  void CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval);
  void HandleFSNotifyEvent(const std::string& eventPath);
  std::string matchClientFolderPath(const std::string& path) const;
  void markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when);
  // Marks every configured folder that is not paused as changed: the watcher
  // lost events, and a lost event may have been the only sign of a change.
  void MarkAllWatchedFolders();

  // Heartbeat.
  Result<void> PostHeartBeat(const Context& ctx);
  void RunHeartbeat(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(5));

  // What the folder leaves out of its backup: what its ignore file says now,
  // the agent's own log and config folders, and names that are not UTF-8
  // (see FolderFilter); a run takes it once for both of its walks. Problems
  // of the ignore file are logged once per version of it.
  std::shared_ptr<const FolderFilter> LeftOutRules(const std::string& folder);

  const DeviceID& deviceID() const { return deviceID_; }
  // The agent's own state; never null.
  const std::shared_ptr<AgentState>& agentState() const { return state_; }
  const std::string& gatewayURL() const { return gatewayURL_; }

 private:
  // Tests read and set the tables through it.
  friend class BackupServiceTestPeer;

  using ChangeMarks = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
  // A folder's oldest unhandled change and its latest one.
  struct ClientChangeMark {
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
  };
  using ClientChangeMarks = std::unordered_map<std::string, ClientChangeMark>;
  struct RemoteBackupsTable {
    bool isCallingRemoteBackups = false;
    std::shared_ptr<const RemoteBackupMap> remoteBackups = std::make_shared<const RemoteBackupMap>();
  };
  struct FolderStats {
    std::unordered_map<std::string, int64_t> folderCounts;
    std::unordered_map<std::string, int64_t> folderSizes;
  };

  struct ScanResult {
    FileSizeMap sizes;
    std::optional<FileHashMap> hashes;  // absent when the sizes walk failed
    Result<void> err;
  };

  // The run's steps. runQueued is what a run worker carries out; runBackup
  // admits the run into the session table and runs it to its end.
  Result<void> runQueued(const Context& ctx, const std::string& folder, RunQueue::Request& run);
  Result<void> runBackup(const Context& ctx, const std::string& folder, const std::string& backupFolderPath,
                         bool keepHistoryCopy, bool needRestart);
  Result<void> runAdmitted(const Context& runCtx, const std::string& folder, const std::string& backupFolderPath,
                           bool keepHistoryCopy, const std::shared_ptr<PropertyMap>& props, Context& endCtx,
                           RunTasks& tasks, RunProgress& progress);
  void keepRunErrors(const std::string& folder, const std::shared_ptr<PropertyMap>& props,
                     const RunProgress& progress);
  void endRun(const Context& ctx, const std::string& folder, const std::shared_ptr<PropertyMap>& props,
              Result<void>& runErr);
  bool admit(const std::string& folder, BackupSession session);
  void removeSession(const std::string& folder, uint64_t runID);

  // Stages.
  ScanResult scan(const Context& ctx, const std::string& clientFolderPath,
                  const std::shared_ptr<PropertyMap>& eventProperties);
  // Logs and publishes each entry of `names` not yet in `reported`, once.
  void reportNotUTF8(const Context& ctx, const std::string& folder, const std::map<std::string, bool>& names,
                     std::set<std::string>& reported);
  Result<void> prepare(const Context& ctx, bool prepareOnly, proxy::FolderBackup request);
  // Borrows the sizes for the request and gives them back before it returns,
  // so a million-file inventory is never copied; the hashes it takes and
  // lets go once the request is made (nothing after the server check needs
  // them).
  Result<proxy::FolderBackup> serverCheck(const Context& ctx, FileSizeMap& fileSizes, FileHashMap fileHashes,
                                          const std::shared_ptr<PropertyMap>& eventProperties,
                                          proxy::FolderBackup request);

  // Listing and triggers.
  void refreshRemoteBackups();
  void markOutOfStep(const FolderBackup& record);
  void runMarked(const Context& ctx, const std::vector<std::string>& folders, const char* reason);
  Result<void> triggerRun(const Context& ctx, const std::string& folder, const BackupSettings& settings,
                          const char* reason);

  // Events go out from tasks of their own; a run never waits for them.
  void publish(const Context& ctx, const message_bus::EventType& type,
               std::map<std::string, std::string> extra = {}) const;

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // The folders of the device's table; no list when it has none.
  std::optional<std::vector<std::string>> configuredFolders();
  // The last scan's figures of a folder, if it has any.
  std::optional<int64_t> folderCount(const std::string& folder) const;
  std::optional<int64_t> folderSize(const std::string& folder) const;

  // Never change after construction.
  const DeviceID deviceID_;
  const std::string gatewayURL_;
  const std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient;
  const std::shared_ptr<EventSink> events_;
  const RunSettings settings_;
  const MonotonicClock clock_;
  const HashCacheOptions hashCacheOptions_;
  const std::shared_ptr<AgentState> state_;
  // Cancels background work of the service (the device-record refresh).
  const Context lifetime_;

  // Each table behind its own lock.
  Guarded<std::string> authenticationToken;
  Guarded<RemoteBackupsTable> remoteBackups;
  Guarded<std::unordered_map<std::string, BackupSession>> backupSessions;
  Guarded<ClientChangeMarks> clientBackupFoldersLastChangeTimeStamps;
  Guarded<ChangeMarks> remoteBackupFoldersLastChangeTimeStamps;
  Guarded<FolderStats> folderStats;
  // The folders for the start-up runs, once taken; no list when the device
  // had no folder table then.
  struct StartupFolders {
    std::optional<std::vector<std::string>> folders;
  };
  Guarded<std::optional<StartupFolders>> startupFolders;

  // Per folder, the failures of its last finished run.
  Guarded<std::unordered_map<std::string, BackupErrors>> lastRunErrors;

  std::atomic<uint64_t> nextRunID_{1};

  FolderFilters leftOutRules_;

  Guarded<std::jthread> refreshThread_;

  // Last: its workers run on everything above, so they are joined first.
  std::unique_ptr<RunQueue> runQueue_;
};

// Creates the service with the device backup API client at
// gatewayURL + "/v2/files".
Result<std::shared_ptr<BackupService>> NewBackupService(const std::string& gatewayURL,
                                                        const std::string& authenticationToken,
                                                        const DeviceID& deviceID, RunSettings settings,
                                                        std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<AgentState> state = nullptr);

// The process-wide service, published once by start-up. Readers see either
// nothing or the complete service.
std::shared_ptr<BackupService> CurrentBackupService();
void PublishBackupService(std::shared_ptr<BackupService> service);

// The access-token editor bound to the process-wide service, read at each
// call; it adds nothing while no service exists yet.
apiclient::RequestEditorFn ProcessAuthEditor();

// 4 characters from letters (and digits unless onlyLetter), seeded with the
// current time in nanoseconds at every call.
std::string RandomString(int n, bool onlyLetter);

// The text a failed device answer becomes: the answer's message when the
// body decodes as a base response with a message, otherwise the raw body.
std::string DeviceAnswerText(const std::string& body);

}  // namespace halvo
