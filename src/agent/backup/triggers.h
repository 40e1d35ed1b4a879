// When runs start by themselves: at start-up, after local changes have been
// quiet for the interval (or have gone on for six intervals), and after the
// status listing found the device's figures different for longer than the
// interval. It keeps the change marks and the folders of the start-up runs;
// the runs themselves it asks for through its StartRun.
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

class BackupTriggers {
 public:
  // Starts a run of the folder with its settings and returns once it ended;
  // `reason` is the run's "triggered_by".
  using StartRun = std::function<Result<void>(const Context& ctx, const std::string& folder,
                                              const BackupSettings& settings, const char* reason)>;
  struct Options {
    DeviceID deviceID;
    MonotonicClock clock;
    StartRun startRun;
    // Whether the folder's rules leave out the path below it (relative to it).
    std::function<bool(const std::string& folder, std::string_view relativePath)> leavesOut;
    // How many start-up runs go on at once.
    int startupWorkers = 4;
  };

  explicit BackupTriggers(Options options);

  // Fixes the folders that get start-up runs: those configured now. The agent
  // calls it before its local API listens, so that a folder the API adds in
  // the meantime gets the API's run only, not a start-up run that the API's
  // restart would cancel. Without it, Start takes the folders configured
  // when it begins.
  void TakeStartupFolders();
  // The start-up runs, then a check of the marks once a second until ctx ends.
  void Start(const Context& ctx, std::chrono::milliseconds interval);
  // One periodic check of both mark tables.
  void CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval);

  void HandleFSNotifyEvent(const std::string& eventPath);
  // The configured folder the path is in, or "".
  std::string matchClientFolderPath(const std::string& path) const;
  void markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when);
  // Marks every configured folder that is not paused as changed: the watcher
  // lost events, and a lost event may have been the only sign of a change.
  void MarkAllWatchedFolders();
  // The listing found the folder's device figures different; the first mark
  // stays until the folder is run.
  void MarkOutOfStep(const std::string& folder);
  // The folder was stopped: its unhandled local changes are dropped.
  void Forget(const std::string& folder);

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

  void runStartup(const Context& ctx, const std::vector<std::string>& folders);
  void runMarked(const Context& ctx, const std::vector<std::string>& folders, const char* reason);
  Result<void> triggerRun(const Context& ctx, const std::string& folder, const BackupSettings& settings,
                          const char* reason);
  // The folders of the device's table; no list when it has none.
  std::optional<std::vector<std::string>> configuredFolders() const;
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  const DeviceID deviceID_;
  const MonotonicClock clock_;
  const StartRun startRun_;
  const std::function<bool(const std::string&, std::string_view)> leavesOut_;
  const int startupWorkers_;

  Guarded<ClientChangeMarks> clientBackupFoldersLastChangeTimeStamps;
  Guarded<ChangeMarks> remoteBackupFoldersLastChangeTimeStamps;
  Guarded<std::optional<StartupFolders>> startupFolders;
};

}  // namespace halvo
