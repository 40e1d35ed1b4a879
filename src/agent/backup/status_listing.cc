#include "agent/backup/status_listing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "agent/backup/configured_folders.h"
#include "agent/backup/device_answer.h"
#include "agent/backup/status_builders.h"
#include "agent/events/catalogue.h"
#include "common/local_time.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

namespace {

constexpr auto kRefreshLimit = std::chrono::seconds(10);

// "2023/12/01 11:04:05" in the local time zone, as the log's own times.
std::string TimeText(int64_t unixSeconds) {
  std::string text = LocalTimestampPrefix(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

StatusListing::StatusListing(Options options)
    : deviceID_(std::move(options.deviceID)),
      config_(*options.config),
      clientID_(std::move(options.clientID)),
      proxyClient_(std::move(options.proxyClient)),
      authEditor_(std::move(options.authEditor)),
      sessions_(*options.sessions),
      outOfStep_(std::move(options.outOfStep)),
      refreshInterval_(options.refreshInterval),
      lifetime_(Context::Background()),
      outcomes_(std::move(options.state), std::move(options.wallClock)) {}

StatusListing::~StatusListing() {
  lifetime_.Cancel();
  std::jthread refresh = refreshThread_.With([](std::jthread& t) { return std::move(t); });
  if (refresh.joinable()) refresh.join();  // outside the lock
}

std::shared_ptr<const RemoteBackupMap> StatusListing::GetRemoteBackups() {
  bool startRefresh = false;
  std::chrono::steady_clock::duration delay{};
  std::shared_ptr<const RemoteBackupMap> current = remoteBackups.With([&](RemoteBackupsTable& t) {
    if (!t.isCallingRemoteBackups) {
      t.isCallingRemoteBackups = true;
      startRefresh = true;
      const auto now = std::chrono::steady_clock::now();
      auto due = t.lastRefreshStart ? *t.lastRefreshStart + refreshInterval_ : now;
      if (due < now) due = now;
      delay = due - now;
      t.lastRefreshStart = due;
    }
    return t.remoteBackups;
  });
  if (startRefresh) {
    std::jthread refresh([this, delay] {
      platform::SetThreadName("remote-refresh");
      refreshRemoteBackups(delay);
    });
    std::jthread previous = refreshThread_.With([&](std::jthread& t) { return std::exchange(t, std::move(refresh)); });
    // The previous refresh has cleared the flag, so it is finishing or done;
    // it is joined here, outside the lock.
  }
  return current;
}

void StatusListing::refreshRemoteBackups(std::chrono::steady_clock::duration delay) {
  if (delay > std::chrono::steady_clock::duration::zero() && !lifetime_.SleepFor(delay)) {
    remoteBackups.With([](RemoteBackupsTable& t) { t.isCallingRemoteBackups = false; });
    return;
  }
  Context ctx = lifetime_.WithTimeout(kRefreshLimit);
  proxy::GetFolderBackupsByClientIDParams params;
  auto answer = proxyClient_->GetFolderBackupsByClientIDWithResponse(ctx, clientID_, params, {authEditor_});
  std::shared_ptr<const RemoteBackupMap> installed;
  if (!answer) {
    Log().Error("could not get remote backups: %s", answer.error().text());
  } else if (answer->StatusCode() == 200) {
    if (!answer->JSON200 || !answer->JSON200->Data) {
      Log().Info("no backups found for device %s", deviceID_);
    } else {
      auto map = std::make_shared<RemoteBackupMap>();
      for (const auto& record : *answer->JSON200->Data) {
        if (record.ClientFolderPath.empty()) continue;
        (*map)[record.ClientFolderPath] = record;  // a later record wins
      }
      installed = std::move(map);
    }
  } else {
    Log().Error("%s - %s", answer->Status(), DeviceAnswerText(answer->Body));
  }
  remoteBackups.With([&](RemoteBackupsTable& t) {
    if (installed) t.remoteBackups = std::move(installed);
    t.isCallingRemoteBackups = false;
  });
  ctx.Cancel();
}

Result<std::vector<FolderBackup>> StatusListing::GetBackups() {
  auto listing = Listing();
  if (!listing) return listing.error();
  return Records(**listing);
}

Result<std::shared_ptr<const FolderListing>> StatusListing::Listing() {
  Changes changes;
  changes.config = config_.Changes();
  changes.stats = statsChanges_.load(std::memory_order_acquire);
  changes.sessions = sessions_.Changes();
  changes.outcomes = outcomes_.Changes();
  std::shared_ptr<const Built> last = built_.With([](const std::shared_ptr<const Built>& b) { return b; });

  std::shared_ptr<const FolderSettingsTable> table;
  if (last && last->changes.config == changes.config) {
    table = last->table;
  } else {
    auto copied = config_.DeviceFolderTable(deviceID_);
    if (!copied) {
      LogMissingDevice(deviceID_);
      return std::make_shared<const FolderListing>(FolderListing{NextListingSerial(), {}});
    }
    table = std::make_shared<const FolderSettingsTable>(std::move(*copied));
  }
  std::shared_ptr<const RemoteBackupMap> remote = GetRemoteBackups();
  std::vector<bool> gone = examination_.Examine(table);
  if (last && last->changes == changes && last->remote == remote && last->gone == gone) return reuse(last);
  return rebuild(changes, std::move(table), std::move(remote), std::move(gone), last);
}

Result<std::shared_ptr<const FolderListing>> StatusListing::rebuild(const Changes& changes,
                                                                    std::shared_ptr<const FolderSettingsTable> table,
                                                                    std::shared_ptr<const RemoteBackupMap> remote,
                                                                    std::vector<bool> gone,
                                                                    const std::shared_ptr<const Built>& last) {
  auto built = std::make_shared<Built>();
  built->changes = changes;
  std::unordered_map<std::string, BackupSession> live = sessions_.Live();

  std::vector<FolderBackup> result;
  result.reserve(table->size());
  std::vector<uint8_t> missing;
  missing.reserve(table->size());
  size_t i = 0;
  for (const auto& [path, settings] : *table) {
    uint8_t lacks = 0;
    auto session = live.find(path);
    auto made = record(path, settings, gone[i++], *remote, session == live.end() ? nullptr : &session->second, lacks);
    if (!made) return made.error();
    if (Step step = outOfStep(*made); step != Step::kInStep) {
      built->outOfStep.push_back({path, step == Step::kBehind});
      tellOutOfStep(path, step == Step::kBehind);
    }
    applyOutcome(*made);
    result.push_back(std::move(*made));
    missing.push_back(lacks);
  }
  tellMissing(result, missing);
  // Every listed record has a creation time from its settings; the key keeps
  // the comparison a strict weak ordering all the same.
  std::stable_sort(result.begin(), result.end(), [](const FolderBackup& a, const FolderBackup& b) {
    return a.LastCreatedTime.value_or(0) < b.LastCreatedTime.value_or(0);
  });
  for (size_t at = 0; at < result.size(); ++at) {
    if (!result[at].InProgress.value_or(false)) continue;
    if (auto session = live.find(result[at].ClientFolderPath); session != live.end()) {
      built->running.push_back({at, std::move(session->second)});
    }
  }
  built->listing = ShareUnchanged(std::move(result), last ? last->listing : nullptr);
  built->table = std::move(table);
  built->remote = std::move(remote);
  built->gone = std::move(gone);
  std::shared_ptr<const FolderListing> listing = built->listing;
  install(std::move(built));
  return listing;
}

Result<std::shared_ptr<const FolderListing>> StatusListing::reuse(const std::shared_ptr<const Built>& last) {
  for (const auto& mark : last->outOfStep) tellOutOfStep(mark.folder, mark.behind);
  if (last->running.empty()) return last->listing;
  std::vector<std::shared_ptr<const ListedFolder>> folders;
  for (const auto& run : last->running) {
    const std::shared_ptr<const ListedFolder>& was = last->listing->folders[run.at];
    auto now = WithBackupSession(run.session)(was->record);
    if (!now) return now.error();
    if (*now == was->record) continue;
    if (folders.empty()) folders = last->listing->folders;
    folders[run.at] = NewListedFolder(std::move(*now));
  }
  if (folders.empty()) return last->listing;
  auto built = std::make_shared<Built>(*last);
  built->listing = ShareUnchanged(std::move(folders), last->listing);
  std::shared_ptr<const FolderListing> listing = built->listing;
  install(std::move(built));
  return listing;
}

void StatusListing::install(std::shared_ptr<const Built> built) {
  // The one it replaces goes outside the lock.
  std::shared_ptr<const Built> replaced =
      built_.With([&](std::shared_ptr<const Built>& b) { return std::exchange(b, std::move(built)); });
}

void StatusListing::tellMissing(const std::vector<FolderBackup>& listed, const std::vector<uint8_t>& missing) {
  std::vector<std::pair<const std::string*, uint8_t>> fresh;
  toldMissing_.With([&](std::unordered_map<std::string, uint8_t>& told) {
    if (told.size() > listed.size()) told.clear();  // folders removed: their marks go
    for (size_t i = 0; i < listed.size(); ++i) {
      uint8_t& before = told[listed[i].ClientFolderPath];
      if (uint8_t now = missing[i] & ~before) fresh.emplace_back(&listed[i].ClientFolderPath, now);
      before = missing[i];
    }
  });
  for (const auto& [path, lacks] : fresh) {
    if (lacks & kNoCount) Log().Info("no folder count found for folder %s", *path);
    if (lacks & kNoSize) Log().Info("no folder size found for folder %s", *path);
    if (lacks & kNoRemote) Log().Info("no remote backup found for folder %s", *path);
  }
}

Result<FolderBackup> StatusListing::record(const std::string& path, const BackupSettings& settings, bool gone,
                                           const RemoteBackupMap& remote, const BackupSession* live,
                                           uint8_t& missing) const {
  // Both figures under one lock.
  auto [count, size] = folderStats.With([&](const FolderStats& t) {
    auto c = t.folderCounts.find(path);
    auto z = t.folderSizes.find(path);
    return std::pair(c == t.folderCounts.end() ? std::nullopt : std::optional<int64_t>(c->second),
                     z == t.folderSizes.end() ? std::nullopt : std::optional<int64_t>(z->second));
  });
  if (!count) {
    missing |= kNoCount;
    count = -1;
  }
  if (!size) {
    missing |= kNoSize;
    size = -1;
  }
  if (gone) {
    count = -2;
    size = -2;
  }

  proxy::FolderBackup deviceRecord;
  if (auto it = remote.find(path); it != remote.end()) {
    deviceRecord = it->second;
  } else {
    missing |= kNoRemote;
    // Without a device record the configured destination stands in, so a
    // listing can always be sent back (a pause copies it).
    deviceRecord.BackupFolderPath = settings.BackupFolderPath;
  }

  const bool running = live != nullptr;

  FolderBackup base;
  base.ClientFolderPath = path;
  base.ClientFolderCount = count;
  base.ClientFolderSize = size;
  // Moved into the list one by one: a braced list would copy every builder
  // and what it holds.
  std::vector<FolderBackupBuilder> builders;
  builders.reserve(5);
  builders.push_back(WithExistingBackup(std::move(base)));
  builders.push_back(WithBackupSession(live ? *live : BackupSession{}));
  builders.push_back(WithRemoteBackup(std::move(deviceRecord)));
  builders.push_back(WithBackupSettings(settings));
  builders.push_back([running](std::optional<FolderBackup> b) -> Result<FolderBackup> {
    FolderBackup out = b ? std::move(*b) : FolderBackup{};
    out.InProgress = running;
    return out;
  });
  return BuildBackupProperties(builders);
}

StatusListing::Step StatusListing::outOfStep(const FolderBackup& record) const {
  bool countDiffers = record.ClientFolderCount && *record.ClientFolderCount > 0 &&
                      (!record.BackupFolderCount || *record.BackupFolderCount != *record.ClientFolderCount);
  bool sizeDiffers = record.ClientFolderSize && *record.ClientFolderSize > 0 &&
                     (!record.BackupFolderSize || *record.BackupFolderSize != *record.ClientFolderSize);
  if (!countDiffers && !sizeDiffers) return Step::kInStep;
  // A difference makes the folder behind only when the device's figures are
  // news: not while a run is bringing them in step, and not from a device
  // record older than the agent's last successful run (the refresh after a
  // run comes a listing later).
  if (record.InProgress.value_or(false)) return Step::kOutOfStep;
  auto outcome = outcomes_.Get(record.ClientFolderPath);
  // The device stamps its record when the run's report arrives, a moment
  // before the run ends.
  constexpr int64_t kReportSlack = 5;
  if (outcome && outcome->lastSuccessAt &&
      record.LastBackupTime.value_or(0) + kReportSlack < *outcome->lastSuccessAt) {
    return Step::kOutOfStep;
  }
  return Step::kBehind;
}

void StatusListing::tellOutOfStep(const std::string& folder, bool behind) {
  if (outOfStep_) outOfStep_(folder);
  if (behind) outcomes_.Behind(folder);
}

void StatusListing::applyOutcome(FolderBackup& record) const {
  auto outcome = outcomes_.Get(record.ClientFolderPath);
  if (!outcome) return;
  record.BehindSince = outcome->behindSince;
  record.LastSuccessTime = outcome->lastSuccessAt;
  if (!outcome->endedAt || !outcome->succeeded) return;
  // The device's record says what the device was last told; the agent's
  // own outcome is newer when its report was lost.
  if (!record.LastBackupTime || *outcome->endedAt >= *record.LastBackupTime) {
    record.LastBackupSucceeded = *outcome->succeeded;
    record.LastBackupTime = *outcome->endedAt;
  }
}

void StatusListing::RunEnded(const std::string& folder, const std::string& cid, const Result<void>& result) {
  outcomes_.RunEnded(folder, cid, result.has_value(), result ? std::string() : result.error().text());
}

void StatusListing::FolderChanged(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) outcomes_.Behind(folder);
}

void StatusListing::WarnLongBehind() {
  const int64_t now = outcomes_.Now();
  const int64_t after = std::chrono::seconds(kBehindWarningAfter).count();
  const int64_t repeat = std::chrono::seconds(kBehindWarningRepeat).count();
  // Read without the listing's line about a device without folders: this
  // runs at every heartbeat.
  auto table = config_.DeviceFolderTable(deviceID_);
  if (!table) return;
  std::vector<std::pair<std::string, int64_t>> due;
  for (const auto& entry : *table) {
    // A named copy: the lambda below captures it.
    const std::string& folder = entry.first;
    if (entry.second.Paused) continue;
    auto outcome = outcomes_.Get(folder);
    if (!outcome || !outcome->behindSince || now - *outcome->behindSince < after) continue;
    const int64_t since = *outcome->behindSince;
    bool warn = behindWarnings_.With([&](auto& warned) {
      auto it = warned.find(folder);
      if (it != warned.end() && it->second.behindSince == since && now - it->second.at < repeat) return false;
      warned.insert_or_assign(folder, Warned{since, now});
      return true;
    });
    if (warn) due.emplace_back(folder, since);
  }
  for (const auto& [folder, since] : due) {
    Log().Error("folder %s has been behind for %d hours (since %s): no successful backup has covered its changes",
                folder, (now - since) / 3600, TimeText(since));
  }
}

BackupErrors StatusListing::LastRunErrors(const std::string& folder) const {
  BackupErrors out = lastRunErrors.With([&](const auto& table) {
    auto it = table.find(folder);
    return it == table.end() ? BackupErrors{} : it->second;
  });
  // The outcome is kept across restarts, the failed files are not: after a
  // restart the run's own error is still known.
  auto outcome = outcomes_.Get(folder);
  if (!outcome || !outcome->cid || !outcome->succeeded) return out;
  if (out.CID && *out.CID != *outcome->cid) return out;
  if (!out.CID) {
    out.ClientFolderPath = folder;
    out.CID = outcome->cid;
    out.FinishedAt = outcome->endedAt;
  }
  out.Succeeded = outcome->succeeded;
  if (!*outcome->succeeded) out.RunError = outcome->error;
  return out;
}

void StatusListing::KeepRunErrors(BackupErrors errors) {
  std::string folder = errors.ClientFolderPath;
  lastRunErrors.With([&](auto& table) { table.insert_or_assign(std::move(folder), std::move(errors)); });
}

void StatusListing::RecordScan(const std::string& folder, int64_t count, int64_t size) {
  folderStats.With([&](FolderStats& t) {
    auto [c, newCount] = t.folderCounts.try_emplace(folder, count);
    auto [z, newSize] = t.folderSizes.try_emplace(folder, size);
    if (!newCount && !newSize && c->second == count && z->second == size) return;
    c->second = count;
    z->second = size;
    statsChanges_.fetch_add(1, std::memory_order_release);
  });
}

std::optional<int64_t> StatusListing::FolderCount(const std::string& folder) const {
  return folderStats.With([&](const FolderStats& t) -> std::optional<int64_t> {
    auto it = t.folderCounts.find(folder);
    if (it == t.folderCounts.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<int64_t> StatusListing::FolderSize(const std::string& folder) const {
  return folderStats.With([&](const FolderStats& t) -> std::optional<int64_t> {
    auto it = t.folderSizes.find(folder);
    if (it == t.folderSizes.end()) return std::nullopt;
    return it->second;
  });
}

void StatusListing::Forget(const std::string& folder) {
  folderStats.With([&](FolderStats& t) {
    if (t.folderSizes.erase(folder) + t.folderCounts.erase(folder) > 0) {
      statsChanges_.fetch_add(1, std::memory_order_release);
    }
  });
  lastRunErrors.With([&](auto& table) { table.erase(folder); });
  behindWarnings_.With([&](auto& table) { table.erase(folder); });
  outcomes_.Forget(folder);
}

}  // namespace halvo
