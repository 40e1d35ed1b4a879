#include "agent/backup/triggers.h"

#include <algorithm>

#include "agent/backup/configured_folders.h"
#include "agent/backup/paths.h"
#include "common/logger.h"
#include "common/worker_pool.h"

namespace halvo {

namespace {

constexpr const char* kStartup = "startup";
constexpr const char* kClientSideChange = "client-side file change";
constexpr const char* kServerSideChange = "server-side file change";

// A folder that keeps changing is run once its oldest unhandled change is
// this many intervals old, even though changes go on: a log file or a
// database written every few seconds would otherwise never be backed up.
constexpr int kLongestWaitInIntervals = 6;

// Takes the folders that `due` picks out of the table, under its lock.
template <typename Marks, typename Due>
std::vector<std::string> TakeDue(Guarded<Marks>& marks, Due due) {
  return marks.With([&](Marks& table) {
    std::vector<std::string> taken;
    for (auto it = table.begin(); it != table.end();) {
      if (due(it->second)) {
        taken.push_back(it->first);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  });
}

}  // namespace

BackupTriggers::BackupTriggers(Options options)
    : deviceID_(std::move(options.deviceID)),
      clock_(options.clock ? std::move(options.clock)
                           : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      startRun_(std::move(options.startRun)),
      leavesOut_(std::move(options.leavesOut)),
      startupWorkers_(std::max(options.startupWorkers, 1)) {}

Result<void> BackupTriggers::triggerRun(const Context& ctx, const std::string& folder, const BackupSettings& settings,
                                        const char* reason) {
  Context runCtx = WithProperties(ctx, {{"triggered_by", reason}});
  return startRun_(runCtx, folder, settings, reason);
}

std::optional<std::vector<std::string>> BackupTriggers::configuredFolders() const {
  if (!DeviceFolderTable(deviceID_)) return std::nullopt;
  return ConfiguredFolderPaths(deviceID_, false);
}

void BackupTriggers::TakeStartupFolders() {
  StartupFolders taken{configuredFolders()};
  startupFolders.With([&](auto& t) { t = std::move(taken); });
}

void BackupTriggers::Start(const Context& ctx, std::chrono::milliseconds interval) {
  std::optional<StartupFolders> taken = startupFolders.With([](auto& t) { return t; });
  std::optional<std::vector<std::string>> startup = taken ? std::move(taken->folders) : configuredFolders();
  if (!startup) {
    // A new agent starts with no folder table; the periodic checks still run
    // so that folders added later are backed up after their changes.
    LogMissingDevice(deviceID_);
  } else {
    runStartup(ctx, *startup);
  }
  while (ctx.SleepFor(std::chrono::seconds(1))) CheckChangeMarks(ctx, interval);
}

void BackupTriggers::runStartup(const Context& ctx, const std::vector<std::string>& folders) {
  int workers = std::min<int>(startupWorkers_, static_cast<int>(folders.size()));
  if (workers <= 0) return;
  WorkerPool pool(workers, "startup-runs");
  for (const auto& folder : folders) {
    bool submitted = pool.Submit(ctx, [this, ctx, folder] {
      auto settings = FolderSettings(deviceID_, folder);
      if (!settings) {
        Log().Info("no backup settings found for folder %s", folder);
        return;
      }
      Log().Info("client folder path: %s", folder);
      if (auto r = triggerRun(ctx, folder, *settings, kStartup); !r) {
        Log().Error("error triggering backup for %s at startup: %s", folder, r.error().text());
      }
    });
    if (!submitted) break;
  }
  pool.Wait();
}

void BackupTriggers::CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval) {
  // Marks strictly older than the interval are due.
  auto at = now();
  runMarked(ctx,
            TakeDue(remoteBackupFoldersLastChangeTimeStamps,
                    [&](std::chrono::steady_clock::time_point mark) { return at - mark > interval; }),
            kServerSideChange);
  if (ctx.Done()) return;
  at = now();
  runMarked(ctx,
            TakeDue(clientBackupFoldersLastChangeTimeStamps,
                    [&](const ClientChangeMark& mark) {
                      return at - mark.last > interval || at - mark.first >= kLongestWaitInIntervals * interval;
                    }),
            kClientSideChange);
}

void BackupTriggers::runMarked(const Context& ctx, const std::vector<std::string>& folders, const char* reason) {
  for (const auto& folder : folders) {
    if (ctx.Done()) return;
    auto settings = FolderSettings(deviceID_, folder);
    if (!settings) {
      Log().Info("no backup settings found for folder %s", folder);
      continue;
    }
    if (settings->Paused) {
      // A paused folder stays configured but is not backed up.
      Log().Info("backup of folder %s is paused - change not backed up", folder);
      continue;
    }
    if (auto r = triggerRun(ctx, folder, *settings, reason); !r) {
      Log().Error("error triggering backup for %s on file change: %s", folder, r.error().text());
    }
  }
}

void BackupTriggers::HandleFSNotifyEvent(const std::string& eventPath) {
  std::string folder = matchClientFolderPath(eventPath);
  if (folder.empty()) {
    Log().Info("no client folder path found for given path %s", eventPath);
    return;
  }
  // What the folder leaves out is not backed up, so its changes start no run.
  if (const std::string root = TrimOneTrailingSlash(folder);
      eventPath.size() > root.size() && eventPath.compare(0, root.size(), root) == 0 && eventPath[root.size()] == '/' &&
      leavesOut_ && leavesOut_(root, std::string_view(eventPath).substr(root.size() + 1))) {
    return;
  }
  markClientChange({folder}, now());
}

// The first mark of a folder stays until it is run; later ones move only
// its latest change.
void BackupTriggers::markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when) {
  clientBackupFoldersLastChangeTimeStamps.With([&](ClientChangeMarks& marks) {
    for (const auto& folder : folders) marks.try_emplace(folder, ClientChangeMark{when, when}).first->second.last = when;
  });
}

std::string BackupTriggers::matchClientFolderPath(const std::string& path) const {
  for (const auto& folder : ConfiguredFolderPaths(deviceID_, true)) {
    if (path.rfind(folder, 0) == 0) return folder;
  }
  return "";
}

void BackupTriggers::MarkAllWatchedFolders() {
  auto when = now();
  auto folders = ConfiguredFolderPaths(deviceID_, false);
  markClientChange(folders, when);
}

void BackupTriggers::MarkOutOfStep(const std::string& folder) {
  auto when = now();
  remoteBackupFoldersLastChangeTimeStamps.With([&](ChangeMarks& marks) { marks.try_emplace(folder, when); });
}

void BackupTriggers::Forget(const std::string& folder) {
  clientBackupFoldersLastChangeTimeStamps.With([&](ClientChangeMarks& marks) { marks.erase(folder); });
}

}  // namespace halvo
