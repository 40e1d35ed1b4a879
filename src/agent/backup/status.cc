// The status listing: configured folders merged with the last scan's
// figures, the device's records (refreshed in the background, never waited
// for) and the live runs.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "agent/backup/backup_service.h"
#include "agent/backup/status_builders.h"
#include "agent/events/catalogue.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

namespace {

// No second refresh starts while one is under way, so this also bounds how long a slow device
// holds up the next one.
constexpr auto kRefreshLimit = std::chrono::seconds(10);

void LogMissingDevice(const DeviceID& deviceID) {
  Log().Info(
      "the deviceID is not found at client side: %s - either no backup has been added or client side settings might "
      "have been deleted for some reason",
      deviceID);
}

}  // namespace

// A device without a folder table gives an empty list, just as a table without matching folders
// does.
std::vector<std::string> BackupService::GetClientFolderPaths(bool includePaused) const {
  auto table = DeviceFolderTable(deviceID_);
  if (!table) {
    LogMissingDevice(deviceID_);
    return {};
  }
  std::vector<std::string> paths;
  for (const auto& [path, settings] : *table) {
    if (includePaused || !settings.Paused) paths.push_back(path);
  }
  return paths;
}

// Returns the map as it stood when called; what a refresh started here brings shows up in a later
// call. The flag is tested and set under one lock, so of two simultaneous callers only one starts
// a refresh.
std::shared_ptr<const RemoteBackupMap> BackupService::GetRemoteBackups() {
  bool startRefresh = false;
  std::shared_ptr<const RemoteBackupMap> current = remoteBackups.With([&](RemoteBackupsTable& t) {
    if (!t.isCallingRemoteBackups) {
      t.isCallingRemoteBackups = true;
      startRefresh = true;
    }
    return t.remoteBackups;
  });
  if (startRefresh) {
    std::jthread refresh([this] {
      platform::SetThreadName("remote-refresh");
      refreshRemoteBackups();
    });
    // The swap hands the old thread to `previous`, whose destructor joins it at the end of this
    // block.
    std::jthread previous = refreshThread_.With([&](std::jthread& t) { return std::exchange(t, std::move(refresh)); });
    // The previous refresh has cleared the flag, so it is finishing or done;
    // it is joined here, outside the lock.
  }
  return current;
}

void BackupService::refreshRemoteBackups() {
  Context ctx = lifetime_.WithTimeout(kRefreshLimit);
  proxy::GetFolderBackupsByClientIDParams params;
  auto answer = proxyClient->GetFolderBackupsByClientIDWithResponse(ctx, settings_.ClientID, params, {AuthEditor()});
  // Stays null on each path without usable data, and the map installed earlier is then kept. An
  // answer with an empty list is different: it installs an empty map.
  std::shared_ptr<const RemoteBackupMap> installed;
  if (!answer) {
    Log().Error("could not get remote backups: %s", answer.error().text());
  } else if (answer->StatusCode() == 200) {
    if (!answer->JSON200 || !answer->JSON200->Data) {
      Log().Info("no backups found for device %s", deviceID_);
    } else {
      // A fresh map is filled because callers may still be reading the old one without a lock;
      // their shared pointers keep it alive.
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
  // Map and flag change under one lock, so whoever may start the next refresh already sees this
  // one's result.
  remoteBackups.With([&](RemoteBackupsTable& t) {
    if (installed) t.remoteBackups = std::move(installed);
    t.isCallingRemoteBackups = false;
  });
  ctx.Cancel();
}

// Merges four sources per folder: scan figures, the device's record, the live session and the
// settings. Negative figures are markers: -1 when no scan has left a figure, -2 when the folder's
// path cannot be examined.
Result<std::vector<FolderBackup>> BackupService::GetBackups() {
  auto table = DeviceFolderTable(deviceID_);
  if (!table) {
    LogMissingDevice(deviceID_);
    return std::vector<FolderBackup>{};
  }
  // Taken once, so all rows come from the same device snapshot even if a refresh ends meanwhile.
  std::shared_ptr<const RemoteBackupMap> remote = GetRemoteBackups();

  std::vector<FolderBackup> result;
  result.reserve(table->size());
  for (const auto& [path, settings] : *table) {
    std::optional<int64_t> count = folderCount(path);
    if (!count) {
      Log().Info("no folder count found for folder %s", path);
      count = -1;
    }
    std::optional<int64_t> size = folderSize(path);
    if (!size) {
      Log().Info("no folder size found for folder %s", path);
      size = -1;
    }
    struct stat st {};
    // Overrides the scan's figures: a folder last scanned with 120 files but since removed is
    // listed with -2, not 120.
    if (::stat(path.c_str(), &st) != 0) {
      Log().Error("folder path error: %s - %s", path, std::string("stat ") + path + ": " + std::strerror(errno));
      count = -2;
      size = -2;
    }

    proxy::FolderBackup deviceRecord;
    if (auto it = remote->find(path); it != remote->end()) {
      deviceRecord = it->second;
    } else {
      Log().Info("no remote backup found for folder %s", path);
      // Without a device record the configured destination stands in, so a
      // listing can always be sent back (a pause copies it).
      deviceRecord.BackupFolderPath = settings.BackupFolderPath;
    }

    BackupSession session;
    // A structured binding cannot be captured by every compiler we build with.
    const std::string& folder = path;
    // The session is copied under the lock and read after it. Being in the table is what counts as
    // running.
    bool running = backupSessions.With([&](const auto& sessions) {
      auto it = sessions.find(folder);
      if (it == sessions.end()) return false;
      session = it->second;
      return true;
    });

    FolderBackup base;
    base.ClientFolderPath = path;
    base.ClientFolderCount = count;
    base.ClientFolderSize = size;
    // The order decides who wins. The base replaces the whole record, so it comes first; the
    // settings override the device's KeepHistoryCopy, and the last step overrides its InProgress.
    // If the device reports a run but no session exists here, the listing says false.
    auto record = BuildBackupProperties({
        WithExistingBackup(base),
        WithBackupSession(session),
        WithRemoteBackup(deviceRecord),
        WithBackupSettings(settings),
        [running](std::optional<FolderBackup> b) -> Result<FolderBackup> {
          FolderBackup out = b ? std::move(*b) : FolderBackup{};
          out.InProgress = running;
          return out;
        },
    });
    // One record that fails to build fails the whole listing.
    if (!record) return record.error();
    markOutOfStep(*record);
    result.push_back(std::move(*record));
  }
  // Every listed record has a creation time from its settings; the key keeps
  // the comparison a strict weak ordering all the same.
  std::stable_sort(result.begin(), result.end(), [](const FolderBackup& a, const FolderBackup& b) {
    // Oldest first; folders with equal times keep the table's order.
    return a.LastCreatedTime.value_or(0) < b.LastCreatedTime.value_or(0);
  });
  return result;
}

// Marks a folder whose device copy differs from the last scan. Zero and the markers -1 and -2 are
// not compared. A client count of 120 against 118, or against no device count, is a difference.
void BackupService::markOutOfStep(const FolderBackup& record) {
  bool countDiffers = record.ClientFolderCount && *record.ClientFolderCount > 0 &&
                      (!record.BackupFolderCount || *record.BackupFolderCount != *record.ClientFolderCount);
  bool sizeDiffers = record.ClientFolderSize && *record.ClientFolderSize > 0 &&
                     (!record.BackupFolderSize || *record.BackupFolderSize != *record.ClientFolderSize);
  if (!countDiffers && !sizeDiffers) return;
  auto when = now();
  // try_emplace keeps an existing mark, so repeated listings do not move the time at which the
  // difference was first noticed.
  remoteBackupFoldersLastChangeTimeStamps.With([&](ChangeMarks& marks) { marks.try_emplace(record.ClientFolderPath, when); });
}

}  // namespace halvo
