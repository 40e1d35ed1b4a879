// Tests' access to the tables of BackupService's parts: each read is a copy
// taken under the table's lock, each write one locked change, as the parts'
// own code does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/backup/backup_service.h"

namespace halvo {

class BackupServiceTestPeer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit BackupServiceTestPeer(BackupService& service) : s_(service) {}

  std::optional<int64_t> FolderCount(const std::string& folder) const { return s_.listing_.FolderCount(folder); }
  std::optional<int64_t> FolderSize(const std::string& folder) const { return s_.listing_.FolderSize(folder); }
  void SetFolderStats(const std::string& folder, int64_t count, int64_t size) {
    s_.listing_.RecordScan(folder, count, size);
  }

  void ForgetFolderStats(const std::string& folder) { s_.listing_.Forget(folder); }

  bool HasSession(const std::string& folder) const { return s_.sessions_.Has(folder); }
  std::shared_ptr<PropertyMap> SessionProperties(const std::string& folder) const {
    auto session = s_.sessions_.Find(folder);
    return session ? session->eventPropertyMap : nullptr;
  }
  size_t SessionCount() const { return s_.sessions_.Count(); }
  size_t WaitingRuns() const { return s_.runQueue_->Waiting(); }
  void RegisterSession(const std::string& folder, BackupSession session) {
    (void)s_.sessions_.Replace(folder, std::move(session));
  }
  void RemoveSession(const std::string& folder, uint64_t runID) { s_.sessions_.Remove(folder, runID); }

  bool HasClientChangeMark(const std::string& folder) const {
    return s_.triggers_.clientBackupFoldersLastChangeTimeStamps.With(
        [&](const auto& marks) { return marks.count(folder) > 0; });
  }
  void SetClientChangeMark(const std::string& folder, TimePoint when) { s_.triggers_.markClientChange({folder}, when); }
  std::optional<TimePoint> RemoteChangeMark(const std::string& folder) const {
    return s_.triggers_.remoteBackupFoldersLastChangeTimeStamps.With([&](const auto& marks) -> std::optional<TimePoint> {
      auto it = marks.find(folder);
      if (it == marks.end()) return std::nullopt;
      return it->second;
    });
  }
  // As the periodic trigger does when it takes the mark.
  void ClearRemoteChangeMark(const std::string& folder) {
    s_.triggers_.remoteBackupFoldersLastChangeTimeStamps.With([&](auto& marks) { marks.erase(folder); });
  }
  void SetRemoteChangeMark(const std::string& folder, TimePoint when) {
    s_.triggers_.remoteBackupFoldersLastChangeTimeStamps.With([&](auto& marks) { marks[folder] = when; });
  }

  void RunEnded(const std::string& folder, const Result<void>& outcome) { s_.triggers_.RunEnded(folder, outcome); }
  std::optional<TimePoint> RetryDue(const std::string& folder) const { return s_.triggers_.RetryDue(folder); }
  // A run's beginning and end, as the service tells the listing.
  void ListingRunStarted(const std::string& folder) { s_.listing_.RunStarted(folder); }
  void ListingRunEnded(const std::string& folder, const std::string& cid, const Result<void>& result) {
    s_.listing_.RunEnded(folder, cid, result);
  }
  // A change under the folder, as the triggers tell the listing.
  void ListingFolderChanged(const std::string& folder) { s_.listing_.FolderChanged({folder}); }

  bool IsCallingRemoteBackups() const {
    return s_.listing_.remoteBackups.With(
        [](const StatusListing::RemoteBackupsTable& t) { return t.isCallingRemoteBackups; });
  }

 private:
  BackupService& s_;
};

}  // namespace halvo
