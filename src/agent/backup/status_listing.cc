#include "agent/backup/status_listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "agent/backup/configured_folders.h"
#include "agent/backup/device_answer.h"
#include "agent/backup/status_builders.h"
#include "agent/events/catalogue.h"
#include "common/errno_error.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

namespace {

constexpr auto kRefreshLimit = std::chrono::seconds(10);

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
      lifetime_(Context::Background()) {}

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
  auto table = config_.DeviceFolderTable(deviceID_);
  if (!table) {
    LogMissingDevice(deviceID_);
    return std::vector<FolderBackup>{};
  }
  std::shared_ptr<const RemoteBackupMap> remote = GetRemoteBackups();

  std::vector<FolderBackup> result;
  result.reserve(table->size());
  std::vector<uint8_t> missing;
  missing.reserve(table->size());
  for (const auto& [path, settings] : *table) {
    uint8_t lacks = 0;
    auto built = record(path, settings, *remote, lacks);
    if (!built) return built.error();
    markOutOfStep(*built);
    result.push_back(std::move(*built));
    missing.push_back(lacks);
  }
  tellMissing(result, missing);
  // Every listed record has a creation time from its settings; the key keeps
  // the comparison a strict weak ordering all the same.
  std::stable_sort(result.begin(), result.end(), [](const FolderBackup& a, const FolderBackup& b) {
    return a.LastCreatedTime.value_or(0) < b.LastCreatedTime.value_or(0);
  });
  return result;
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

Result<FolderBackup> StatusListing::record(const std::string& path, const BackupSettings& settings,
                                           const RemoteBackupMap& remote, uint8_t& missing) const {
  // Both figures under one lock: every listing asks for every folder's.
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Log().Error("folder path error: %s - %s", path, ErrnoError("stat " + path, errno).text());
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

  std::optional<BackupSession> live = sessions_.Find(path);
  const bool running = live.has_value();

  FolderBackup base;
  base.ClientFolderPath = path;
  base.ClientFolderCount = count;
  base.ClientFolderSize = size;
  // Moved into the list one by one: a braced list would copy every builder
  // and what it holds, for every folder of every listing.
  std::vector<FolderBackupBuilder> builders;
  builders.reserve(5);
  builders.push_back(WithExistingBackup(std::move(base)));
  builders.push_back(WithBackupSession(live ? std::move(*live) : BackupSession{}));
  builders.push_back(WithRemoteBackup(std::move(deviceRecord)));
  builders.push_back(WithBackupSettings(settings));
  builders.push_back([running](std::optional<FolderBackup> b) -> Result<FolderBackup> {
    FolderBackup out = b ? std::move(*b) : FolderBackup{};
    out.InProgress = running;
    return out;
  });
  return BuildBackupProperties(builders);
}

void StatusListing::markOutOfStep(const FolderBackup& record) {
  bool countDiffers = record.ClientFolderCount && *record.ClientFolderCount > 0 &&
                      (!record.BackupFolderCount || *record.BackupFolderCount != *record.ClientFolderCount);
  bool sizeDiffers = record.ClientFolderSize && *record.ClientFolderSize > 0 &&
                     (!record.BackupFolderSize || *record.BackupFolderSize != *record.ClientFolderSize);
  if (!countDiffers && !sizeDiffers) return;
  if (outOfStep_) outOfStep_(record.ClientFolderPath);
}

BackupErrors StatusListing::LastRunErrors(const std::string& folder) const {
  return lastRunErrors.With([&](const auto& table) {
    auto it = table.find(folder);
    return it == table.end() ? BackupErrors{} : it->second;
  });
}

void StatusListing::KeepRunErrors(BackupErrors errors) {
  std::string folder = errors.ClientFolderPath;
  lastRunErrors.With([&](auto& table) { table.insert_or_assign(std::move(folder), std::move(errors)); });
}

void StatusListing::RecordScan(const std::string& folder, int64_t count, int64_t size) {
  folderStats.With([&](FolderStats& t) {
    t.folderCounts[folder] = count;
    t.folderSizes[folder] = size;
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
    t.folderSizes.erase(folder);
    t.folderCounts.erase(folder);
  });
  lastRunErrors.With([&](auto& table) { table.erase(folder); });
}

}  // namespace halvo
