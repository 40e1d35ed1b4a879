// When runs start by themselves: at start-up, after local changes have been
// quiet for the interval (or have gone on for six intervals), after the
// status listing found the device's figures different for longer than the
// interval, and again after a failed run, on a growing backoff. It keeps the
// change marks, the backoff of each folder whose last run failed and the
// folders of the start-up runs; the runs themselves it asks for through its
// StartRun and QueueRun, and it hears how every run ended (RunEnded).
//
// A folder waiting in its backoff runs on its slot only: its change and
// listing marks wait for it, and are covered by the retry. A folder whose
// run is under way keeps its change marks until the run ends, since the run
// may have scanned past the change.
//
// Thread safety: every public operation may be called from any thread. Each
// table has its own lock, held only for the table access itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/runtime/config_store.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"

namespace halvo {

// The points in time of change marks come from here, so quiet periods can be
// tested without sleeping.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The delays of the retries after one, two, ... failed runs in a row; the
// last one repeats.
inline constexpr std::chrono::seconds kRetryDelays[] = {
    std::chrono::seconds(30),   std::chrono::minutes(1),  std::chrono::minutes(2), std::chrono::minutes(4),
    std::chrono::minutes(8),    std::chrono::minutes(16), std::chrono::minutes(30),
};

class BackupTriggers {
 public:
  // Starts a run of the folder with its settings and returns once it ended.
  // `beforeStart`, when set, is called on the run's worker just before the
  // run begins.
  using StartRun = std::function<Result<void>(const Context& ctx, const std::string& folder,
                                              const BackupSettings& settings,
                                              std::function<void(const Context&)> beforeStart)>;
  // Puts the folder's watches in place (start-up runs call it before they
  // scan, so that no change after the agent started goes unseen).
  using WatchFolder = std::function<void(const Context& ctx, const std::string& folder)>;
  // Queues a run of the folder and returns at once.
  using QueueRun = std::function<void(const Context& ctx, const std::string& folder, const BackupSettings& settings)>;
  struct Options {
    DeviceID deviceID;
    // The device folder settings; outlive the triggers.
    const ConfigStore* config = nullptr;
    MonotonicClock clock;
    StartRun startRun;
    QueueRun queueRun;
    // Whether a run of the folder is under way.
    std::function<bool(const std::string& folder)> busy;
    // A factor from 0.9 to 1.1 for each backoff delay; random when empty.
    std::function<double()> jitter;
    // Whether the folder's rules leave out the path below it (relative to it).
    std::function<bool(const std::string& folder, std::string_view relativePath)> leavesOut;
    // How many start-up runs go on at once.
    int startupWorkers = 4;
    // Told the folders of every change mark, outside the marks' lock.
    std::function<void(const std::vector<std::string>& folders)> changed;
  };

  explicit BackupTriggers(Options options);

  // Fixes the folders that get start-up runs: those configured now. The agent
  // calls it before its local API listens, so that a folder the API adds in
  // the meantime gets the API's run only, not a start-up run that the API's
  // restart would cancel. Without it, Start takes the folders configured
  // when it begins.
  void TakeStartupFolders();
  // From now on each start-up run first has its folder watched.
  void SetWatchBeforeStartupRuns(WatchFolder watch);
  // The start-up runs, then a check of the marks once a second until ctx ends.
  void Start(const Context& ctx, std::chrono::milliseconds interval);
  // One periodic check of both mark tables.
  void CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval);

  // Marks the folder of the changed path, unless the folder leaves the path
  // out. `changedAt`, when the notifier knows the change to be older than
  // its event, is when it happened: the quiet period counts from there (a
  // time after now counts as now).
  void HandleFSNotifyEvent(const std::string& eventPath,
                           std::optional<std::chrono::steady_clock::time_point> changedAt = std::nullopt);
  // The configured folder the path is in, or "".
  std::string matchClientFolderPath(const std::string& path) const;
  void markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when);
  // Marks every configured folder that is not paused as changed: the watcher
  // lost events, and a lost event may have been the only sign of a change.
  void MarkAllWatchedFolders();
  // The listing found the folder's device figures different; the first mark
  // stays until the folder is run.
  void MarkOutOfStep(const std::string& folder);
  // The folder was stopped or paused: its unhandled local changes and its
  // backoff are dropped.
  void Forget(const std::string& folder);

  // How a run of the folder that ended by itself (not stopped) ended, however
  // it was started: a failure puts the folder in its backoff (the next delay
  // of kRetryDelays, with the jitter), a success ends it.
  void RunEnded(const std::string& folder, const Result<void>& outcome);
  // Every folder waiting in its backoff is due now (the device answers again).
  void RetryWaitingNow();
  // When the folder's next retry is due, if it waits for one.
  std::optional<std::chrono::steady_clock::time_point> RetryDue(const std::string& folder) const;

 private:
  friend class BackupServiceTestPeer;

  // A folder's oldest unhandled change and its latest one.
  struct ClientChangeMark {
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
  };
  using ClientChangeMarks = std::unordered_map<std::string, ClientChangeMark>;
  using ChangeMarks = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
  // The folders for the start-up runs, once taken; no list when the device
  // had no folder table then.
  struct StartupFolders {
    std::optional<std::vector<std::string>> folders;
  };
  // A folder whose last run failed: how many failed in a row, and when the
  // next try is due.
  struct Backoff {
    int failures = 0;
    std::chrono::steady_clock::time_point due;
  };
  using Backoffs = std::unordered_map<std::string, Backoff>;

  void runStartup(const Context& ctx, const std::vector<std::string>& folders);
  void runMarked(const Context& ctx, const std::vector<std::string>& folders, const char* reason);
  // Queues the retries that are due; the folders waiting in their backoff.
  std::unordered_map<std::string, bool> queueDueRetries(const Context& ctx);
  std::chrono::milliseconds delayAfter(int failures) const;
  Result<void> triggerRun(const Context& ctx, const std::string& folder, const BackupSettings& settings,
                          const char* reason, std::function<void(const Context&)> beforeStart = {});
  // The folders of the device's table; no list when it has none.
  std::optional<std::vector<std::string>> configuredFolders() const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  const DeviceID deviceID_;
  const ConfigStore& config_;
  const MonotonicClock clock_;
  const StartRun startRun_;
  const QueueRun queueRun_;
  const std::function<bool(const std::string&)> busy_;
  const std::function<double()> jitter_;
  const std::function<bool(const std::string&, std::string_view)> leavesOut_;
  const int startupWorkers_;
  const std::function<void(const std::vector<std::string>&)> changed_;

  Guarded<Backoffs> backoffs_;
  Guarded<WatchFolder> watchBeforeStartupRuns_;
  Guarded<ClientChangeMarks> clientBackupFoldersLastChangeTimeStamps;
  Guarded<ChangeMarks> remoteBackupFoldersLastChangeTimeStamps;
  Guarded<std::optional<StartupFolders>> startupFolders;
};

}  // namespace halvo
