// BackupService: everything about backups of this device. It holds the
// device identity, the client of the device backup API and the access
// token, and owns the parts that do the work, each with its own state and
// locks:
//   - the triggers (BackupTriggers): change marks, folder matching, the
//     start-up runs and the periodic checks;
//   - the status listing (StatusListing): settings, scan figures, device
//     records and live runs merged into the records local clients see;
//   - the runs: the queue of runs waiting for a worker, the table of runs
//     under way (RunSessions), and each run itself (BackupRun) with explicit
//     inputs.
// The service's operations keep their names and contracts; they hand the
// work to the part it belongs to.
//
// Everything it reads of the agent's settings comes in its Options.
//
// Thread safety: every public operation may be called from any thread. Each
// table has its own lock, held only for the table access itself (never
// across a device call, a log line or a run, and never two at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/backup/backup_run.h"
#include "agent/backup/device_answer.h"
#include "agent/backup/device_state.h"
#include "agent/backup/event_sink.h"
#include "agent/backup/folder_filter.h"
#include "agent/backup/hash_cache.h"
#include "agent/backup/run_environment.h"
#include "agent/backup/run_progress.h"
#include "agent/backup/run_queue.h"
#include "agent/backup/run_sessions.h"
#include "agent/backup/status_listing.h"
#include "agent/backup/triggers.h"
#include "agent/events/property_map.h"
#include "agent/runtime/agent_state.h"
#include "agent/runtime/config_store.h"
#include "apiclient/client_base.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"
#include "device/proxy/client.h"
#include "records/backup_errors.h"
#include "records/folder_backup.h"

namespace halvo {

// How many runs go on at once; the others wait for a free run worker.
inline constexpr int kMaxRunsAtOnce = 4;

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
    // The device folder settings, loaded by the caller; an empty store that
    // was never loaded when null.
    std::shared_ptr<ConfigStore> config;
    // The factor of each retry delay; random from 0.9 to 1.1 when empty.
    std::function<double()> retryJitter;
    // The least time between the starts of two refreshes of the device's
    // records that listings ask for (StatusListing::Options).
    std::chrono::steady_clock::duration deviceRefreshInterval = std::chrono::seconds(1);
    // The time of the device's state and the folders' outcomes;
    // system_clock::now when empty.
    std::function<std::chrono::system_clock::time_point()> wallClock;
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
  std::shared_ptr<const RemoteBackupMap> GetRemoteBackups() { return listing_.GetRemoteBackups(); }
  Result<std::vector<FolderBackup>> GetBackups() { return listing_.GetBackups(); }
  // The same with its records shared between listings (see StatusListing::Listing).
  Result<std::shared_ptr<const FolderListing>> Listing() { return listing_.Listing(); }
  // The failed files of the folder's last finished run; no cid and an empty
  // list before a run has finished since start-up.
  BackupErrors LastRunErrors(const std::string& clientFolderPath) const;

  // Triggers.
  // See BackupTriggers::TakeStartupFolders.
  void TakeStartupFolders() { triggers_.TakeStartupFolders(); }
  void Start(const Context& ctx, std::chrono::milliseconds interval) { triggers_.Start(ctx, interval); }
  // See BackupTriggers::SetWatchBeforeStartupRuns; set before Start.
  void SetWatchBeforeStartupRuns(BackupTriggers::WatchFolder watch) {
    triggers_.SetWatchBeforeStartupRuns(std::move(watch));
  }
  // One periodic check of both mark tables; the trigger loop calls it once a
  // second.
  void CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval) {
    triggers_.CheckChangeMarks(ctx, interval);
  }
  // `changedAt`, when the notifier knows the change to be older than its
  // event, is when it happened: the quiet period counts from there.
  void HandleFSNotifyEvent(const std::string& eventPath,
                           std::optional<std::chrono::steady_clock::time_point> changedAt = std::nullopt) {
    triggers_.HandleFSNotifyEvent(eventPath, changedAt);
  }
  std::string matchClientFolderPath(const std::string& path) const { return triggers_.matchClientFolderPath(path); }
  void markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when) {
    triggers_.markClientChange(folders, when);
  }
  // Marks every configured folder that is not paused as changed: the watcher
  // lost events, and a lost event may have been the only sign of a change.
  void MarkAllWatchedFolders() { triggers_.MarkAllWatchedFolders(); }

  // Heartbeat.
  Result<void> PostHeartBeat(const Context& ctx);
  void RunHeartbeat(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(5));

  // What the folder leaves out of its backup: what its ignore file says now,
  // the agent's own log and config folders, and names that are not UTF-8
  // (see FolderFilter); a run takes it once for both of its walks. Problems
  // of the ignore file are logged once per version of it.
  std::shared_ptr<const FolderFilter> LeftOutRules(const std::string& folder);

  const DeviceID& deviceID() const { return deviceID_; }
  const std::string& gatewayURL() const { return gatewayURL_; }
  // The agent's own state; never null.
  const std::shared_ptr<AgentState>& agentState() const { return state_; }
  // Whether the device answers, as heartbeats, device calls and uploads saw
  // it.
  DeviceState& deviceState() { return deviceState_; }
  // The agent's own outcome of the folder's last run, if it kept one.
  std::optional<FolderOutcome> LastOutcome(const std::string& clientFolderPath) const;
  // See StatusListing::WarnLongBehind; the heartbeat calls it.
  void WarnLongBehind() { listing_.WarnLongBehind(); }

 private:
  // Tests read and set the parts' tables through it.
  friend class BackupServiceTestPeer;

  BackupTriggers::Options triggerOptions(const Options& options);
  // What a run worker carries out: admits the run into the session table and
  // runs it to its end.
  Result<void> runQueued(const Context& ctx, const std::string& folder, RunQueue::Request& run);
  // StartBackupAndSync with a hook for just before the run begins.
  Result<void> runAndWait(const Context& ctx, const std::string& clientFolderPath, const std::string& backupFolderPath,
                          bool keepHistoryCopy, bool needRestart, std::function<void(const Context&)> beforeStart);
  Result<void> runBackup(const Context& ctx, const std::string& folder, const std::string& backupFolderPath,
                         bool keepHistoryCopy, bool needRestart);

  // Never change after construction.
  const DeviceID deviceID_;
  const std::string gatewayURL_;
  const std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient;
  const std::shared_ptr<AgentState> state_;
  const std::shared_ptr<ConfigStore> config_;
  Guarded<std::string> authenticationToken;
  DeviceState deviceState_;
  FolderFilters leftOutRules_;
  const RunEnvironment env_;

  // The parts. The sessions come first: the listing reads them.
  RunSessions sessions_;
  BackupTriggers triggers_;
  StatusListing listing_;

  // Last: its workers run on everything above, so they are joined first.
  std::unique_ptr<RunQueue> runQueue_;
};

// Creates the service with the device backup API client at
// gatewayURL + "/v2/files".
Result<std::shared_ptr<BackupService>> NewBackupService(const std::string& gatewayURL,
                                                        const std::string& authenticationToken,
                                                        const DeviceID& deviceID, RunSettings settings,
                                                        std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<AgentState> state = nullptr,
                                                        std::shared_ptr<ConfigStore> config = nullptr);

// The process-wide service, published once by start-up. Readers see either
// nothing or the complete service.
std::shared_ptr<BackupService> CurrentBackupService();
void PublishBackupService(std::shared_ptr<BackupService> service);

// The access-token editor bound to the process-wide service, read at each
// call; it adds nothing while no service exists yet.
apiclient::RequestEditorFn ProcessAuthEditor();

}  // namespace halvo
