#include "agent/backup/triggers.h"

#include <algorithm>
#include <iterator>
#include <random>

#include "agent/backup/configured_folders.h"
#include "agent/events/property_map.h"
#include "agent/backup/paths.h"
#include "agent/events/property_map.h"
#include "common/logger.h"
#include "common/worker_pool.h"

namespace halvo {

namespace {

constexpr const char* kStartup = "startup";
constexpr const char* kClientSideChange = "client-side file change";
constexpr const char* kServerSideChange = "server-side file change";
constexpr const char* kRetry = "retry";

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
      if (due(it->first, it->second)) {
        taken.push_back(it->first);
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  });
}

double RandomJitter() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.9, 1.1)(random);
}

// Whether `path` is `folder` or lies below it. The folder may end in "/"
// ("/" itself holds every absolute path).
bool InFolder(std::string_view path, std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

size_t TrimmedLength(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder.size();
}

}  // namespace

BackupTriggers::BackupTriggers(Options options)
    : deviceID_(std::move(options.deviceID)),
      config_(*options.config),
      clock_(options.clock ? std::move(options.clock)
                           : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      startRun_(std::move(options.startRun)),
      queueRun_(std::move(options.queueRun)),
      busy_(options.busy ? std::move(options.busy) : [](const std::string&) { return false; }),
      jitter_(options.jitter ? std::move(options.jitter) : RandomJitter),
      leavesOut_(std::move(options.leavesOut)),
      startupWorkers_(std::max(options.startupWorkers, 1)),
      changed_(std::move(options.changed)) {}

Result<void> BackupTriggers::triggerRun(const Context& ctx, const std::string& folder, const BackupSettings& settings,
                                        const char* reason, std::function<void(const Context&)> beforeStart) {
  Context runCtx = WithProperties(ctx, {{"triggered_by", reason}});
  return startRun_(runCtx, folder, settings, std::move(beforeStart));
}

void BackupTriggers::SetWatchBeforeStartupRuns(WatchFolder watch) {
  watchBeforeStartupRuns_.With([&](WatchFolder& w) { w = std::move(watch); });
}

std::optional<std::vector<std::string>> BackupTriggers::configuredFolders() const {
  if (!config_.DeviceFolderTable(deviceID_)) return std::nullopt;
  return ConfiguredFolderPaths(config_, deviceID_, false);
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
      auto settings = config_.FolderSettings(deviceID_, folder);
      if (!settings) {
        Log().Info("no backup settings found for folder %s", folder);
        return;
      }
      Log().Info("client folder path: %s", folder);
      std::function<void(const Context&)> watchFirst;
      if (WatchFolder watch = watchBeforeStartupRuns_.With([](const WatchFolder& w) { return w; })) {
        watchFirst = [watch, folder](const Context& runCtx) { watch(runCtx, folder); };
      }
      if (auto r = triggerRun(ctx, folder, *settings, kStartup, std::move(watchFirst)); !r) {
        Log().Error("error triggering backup for %s at startup: %s", folder, r.error().text());
      }
    });
    if (!submitted) break;
  }
  pool.Wait();
}

void BackupTriggers::CheckChangeMarks(const Context& ctx, std::chrono::milliseconds interval) {
  const std::unordered_map<std::string, bool> waiting = queueDueRetries(ctx);
  auto inBackoff = [&](const std::string& folder) { return waiting.count(folder) > 0; };
  // Marks strictly older than the interval are due.
  auto at = now();
  runMarked(ctx,
            TakeDue(remoteBackupFoldersLastChangeTimeStamps,
                    [&](const std::string& folder, std::chrono::steady_clock::time_point mark) {
                      return at - mark > interval && !inBackoff(folder);
                    }),
            kServerSideChange);
  if (ctx.Done()) return;
  at = now();
  runMarked(ctx,
            TakeDue(clientBackupFoldersLastChangeTimeStamps,
                    [&](const std::string& folder, const ClientChangeMark& mark) {
                      bool due = at - mark.last > interval || at - mark.first >= kLongestWaitInIntervals * interval;
                      return due && !inBackoff(folder) && !busy_(folder);
                    }),
            kClientSideChange);
}

std::unordered_map<std::string, bool> BackupTriggers::queueDueRetries(const Context& ctx) {
  const auto at = now();
  std::unordered_map<std::string, bool> waiting;  // folder -> due now
  backoffs_.With([&](const Backoffs& table) {
    for (const auto& [folder, backoff] : table) waiting.emplace(folder, backoff.due <= at);
  });
  for (const auto& entry : waiting) {
    // A named copy: lambdas below capture it.
    const std::string& folder = entry.first;
    if (!entry.second || busy_(folder) || ctx.Done()) continue;
    auto settings = config_.FolderSettings(deviceID_, folder);
    if (!settings || settings->Paused) {
      backoffs_.With([&](Backoffs& table) { table.erase(folder); });
      continue;
    }
    // The next slot, in case this try never begins (its folder stopped
    // meanwhile): RunEnded moves it when the run ends.
    backoffs_.With([&](Backoffs& table) {
      if (auto it = table.find(folder); it != table.end()) it->second.due = at + delayAfter(it->second.failures);
    });
    // The retry covers every change until now.
    clientBackupFoldersLastChangeTimeStamps.With([&](ClientChangeMarks& marks) { marks.erase(folder); });
    remoteBackupFoldersLastChangeTimeStamps.With([&](ChangeMarks& marks) { marks.erase(folder); });
    Log().Info("trying the backup of folder %s again", folder);
    if (queueRun_) queueRun_(WithProperties(ctx, {{"triggered_by", kRetry}}), folder, *settings);
  }
  return waiting;
}

std::chrono::milliseconds BackupTriggers::delayAfter(int failures) const {
  constexpr int kLast = static_cast<int>(std::size(kRetryDelays)) - 1;
  const auto delay = kRetryDelays[std::clamp(failures - 1, 0, kLast)];
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::chrono::duration<double, std::milli>(delay).count() * jitter_()));
}

void BackupTriggers::RunEnded(const std::string& folder, const Result<void>& outcome) {
  const auto at = now();
  if (outcome) {
    bool wasWaiting = backoffs_.With([&](Backoffs& table) { return table.erase(folder) > 0; });
    if (wasWaiting) Log().Info("backup of folder %s succeeded again", folder);
    return;
  }
  Backoff next = backoffs_.With([&](Backoffs& table) {
    Backoff& b = table[folder];
    ++b.failures;
    b.due = at + delayAfter(b.failures);
    return b;
  });
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(next.due - at).count();
  Log().Info("backup of folder %s failed (%d in a row); it is tried again in %d s", folder, next.failures, wait);
}

void BackupTriggers::RetryWaitingNow() {
  const auto at = now();
  size_t waiting = backoffs_.With([&](Backoffs& table) {
    for (auto& [folder, backoff] : table) backoff.due = std::min(backoff.due, at);
    return table.size();
  });
  if (waiting > 0) Log().Info("the device answers again: %d folders waiting to be tried again are tried now", waiting);
}

std::optional<std::chrono::steady_clock::time_point> BackupTriggers::RetryDue(const std::string& folder) const {
  return backoffs_.With([&](const Backoffs& table) -> std::optional<std::chrono::steady_clock::time_point> {
    auto it = table.find(folder);
    if (it == table.end()) return std::nullopt;
    return it->second.due;
  });
}

void BackupTriggers::runMarked(const Context& ctx, const std::vector<std::string>& folders, const char* reason) {
  for (const auto& folder : folders) {
    if (ctx.Done()) return;
    auto settings = config_.FolderSettings(deviceID_, folder);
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

void BackupTriggers::HandleFSNotifyEvent(const std::string& eventPath,
                                         std::optional<std::chrono::steady_clock::time_point> changedAt) {
  std::string folder = matchClientFolderPath(eventPath);
  if (folder.empty()) {
    Log().Info("no client folder path found for given path %s", eventPath);
    return;
  }
  // What the folder leaves out is not backed up, so its changes start no run.
  const std::string root = FolderKey(folder);
  if (auto below = PathBelow(root, eventPath); below && leavesOut_ && leavesOut_(root, *below)) return;
  markClientChange({folder}, changedAt ? std::min(*changedAt, now()) : now());
}

// The first mark of a folder stays until it is run; later ones move only
// its latest change.
void BackupTriggers::markClientChange(const std::vector<std::string>& folders, std::chrono::steady_clock::time_point when) {
  clientBackupFoldersLastChangeTimeStamps.With([&](ClientChangeMarks& marks) {
    for (const auto& folder : folders) {
      // Changes may be told out of order (a poller tells an older one late):
      // the mark keeps the latest.
      ClientChangeMark& mark = marks.try_emplace(folder, ClientChangeMark{when, when}).first->second;
      mark.first = std::min(mark.first, when);
      mark.last = std::max(mark.last, when);
    }
  });
  if (changed_ && !folders.empty()) changed_(folders);
}

// A path belongs to the folder it equals or continues after a "/"; of
// nested folders the deepest one takes it.
std::string BackupTriggers::matchClientFolderPath(const std::string& path) const {
  std::string best;
  size_t bestLength = 0;
  for (const auto& folder : ConfiguredFolderPaths(config_, deviceID_, true)) {
    const size_t length = TrimmedLength(folder);
    if (InFolder(path, folder) && (best.empty() || length > bestLength)) {
      best = folder;
      bestLength = length;
    }
  }
  return best;
}

void BackupTriggers::MarkAllWatchedFolders() {
  auto when = now();
  auto folders = ConfiguredFolderPaths(config_, deviceID_, false);
  markClientChange(folders, when);
}

void BackupTriggers::MarkOutOfStep(const std::string& folder) {
  auto when = now();
  remoteBackupFoldersLastChangeTimeStamps.With([&](ChangeMarks& marks) { marks.try_emplace(folder, when); });
}

void BackupTriggers::Forget(const std::string& folder) {
  clientBackupFoldersLastChangeTimeStamps.With([&](ClientChangeMarks& marks) { marks.erase(folder); });
  backoffs_.With([&](Backoffs& table) { table.erase(folder); });
}

}  // namespace halvo
