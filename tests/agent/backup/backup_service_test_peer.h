// Tests' access to BackupService's tables: each read is a copy taken under
// the table's lock, each write one locked change, as the service's own code
// does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/backup/backup_service.h"

namespace halvo {

// Holds only a reference, so the service must outlive the peer. Its const methods still take the
// table locks, because constness stops at that reference. A test that reads two tables gets two
// separate moments, not one joint snapshot.
class BackupServiceTestPeer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit BackupServiceTestPeer(BackupService& service) : s_(service) {}

  std::optional<int64_t> FolderCount(const std::string& folder) const { return s_.folderCount(folder); }
  std::optional<int64_t> FolderSize(const std::string& folder) const { return s_.folderSize(folder); }
  // Both maps change inside one With call, so a reader that takes the same lock cannot see the new
  // count beside the old size.
  void SetFolderStats(const std::string& folder, int64_t count, int64_t size) {
    s_.folderStats.With([&](BackupService::FolderStats& t) {
      t.folderCounts[folder] = count;
      t.folderSizes[folder] = size;
    });
  }

  bool HasSession(const std::string& folder) const {
    return s_.backupSessions.With([&](const auto& sessions) { return sessions.count(folder) > 0; });
  }
  // Copies the pointer, not the map: the caller goes on sharing the session's properties after the
  // lock is released. Null can also mean a session whose pointer is null, so HasSession is the way
  // to tell whether there is one.
  std::shared_ptr<PropertyMap> SessionProperties(const std::string& folder) const {
    return s_.backupSessions.With([&](const auto& sessions) -> std::shared_ptr<PropertyMap> {
      auto it = sessions.find(folder);
      return it == sessions.end() ? nullptr : it->second.eventPropertyMap;
    });
  }
  size_t SessionCount() const {
    return s_.backupSessions.With([](const auto& sessions) { return sessions.size(); });
  }
  size_t WaitingRuns() const { return s_.runQueue_->Waiting(); }
  void RegisterSession(const std::string& folder, BackupSession session) {
    s_.backupSessions.With([&](auto& sessions) { sessions[folder] = std::move(session); });
  }

  bool HasClientChangeMark(const std::string& folder) const {
    return s_.clientBackupFoldersLastChangeTimeStamps.With([&](const auto& marks) { return marks.count(folder) > 0; });
  }
  // try_emplace stores `when` twice for a folder without a mark and leaves an existing mark alone;
  // then `last` is set either way. Calls with t1 and then t2 leave a mark of t1 with `last` at t2.
  void SetClientChangeMark(const std::string& folder, TimePoint when) {
    s_.clientBackupFoldersLastChangeTimeStamps.With(
        [&](auto& marks) { marks.try_emplace(folder, BackupService::ClientChangeMark{when, when}).first->second.last = when; });
  }
  std::optional<TimePoint> RemoteChangeMark(const std::string& folder) const {
    return s_.remoteBackupFoldersLastChangeTimeStamps.With([&](const auto& marks) -> std::optional<TimePoint> {
      auto it = marks.find(folder);
      if (it == marks.end()) return std::nullopt;
      return it->second;
    });
  }
  // Unlike the client mark, this one holds a single time, and a second call overwrites it.
  void SetRemoteChangeMark(const std::string& folder, TimePoint when) {
    s_.remoteBackupFoldersLastChangeTimeStamps.With([&](auto& marks) { marks[folder] = when; });
  }

  bool IsCallingRemoteBackups() const {
    return s_.remoteBackups.With([](const BackupService::RemoteBackupsTable& t) { return t.isCallingRemoteBackups; });
  }

 private:
  BackupService& s_;
};

}  // namespace halvo
