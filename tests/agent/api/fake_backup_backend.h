// A BackupBackend that records what it is asked, for handler tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/backup_backend.h"
#include "agent/events/property_map.h"

namespace halvo::api::testing {

class FakeBackupBackend : public BackupBackend {
 public:
  struct StartCall {
    std::string clientFolderPath;
    std::string backupFolderPath;
    bool keepHistoryCopy;
    bool needRestart;
    std::map<std::string, std::string> properties;  // the run property map, as texts
  };
  struct StopCall {
    std::string clientFolderPath;
    bool keep;
  };

  std::string DeviceID() const override { return "dev-1"; }

  Result<std::vector<FolderBackup>> GetBackups() override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, so WaitListCalls returns while the request is still
    // held.
    ++listCalls_;
    cv_.notify_all();
    // Waiting releases mu_, so setters can run during a hold. The list and error are read
    // afterwards, so the answer reflects what was set meanwhile.
    cv_.wait(lock, [&] { return !holdList_; });
    if (listError_) return Error(*listError_);
    return list_;
  }

  Result<void> StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath, const std::string& backupFolderPath,
                                  bool keepHistoryCopy, bool needRestart) override {
    StartCall call{clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart, {}};
    // A context without a property map leaves `properties` empty and the call is still recorded.
    if (auto map = PropertyMapFromContext(ctx)) {
      for (const auto& [k, v] : map->Snapshot()) call.properties[k] = PropertyText(v);
    }
    std::lock_guard lock(mu_);
    // Recorded before the scripted error is looked at, so a start that fails also appears in
    // Starts().
    starts_.push_back(std::move(call));
    cv_.notify_all();
    if (startError_) return Error(*startError_);
    return Ok();
  }

  // Records the run as StartBackupAndSync does and tells `done` its result.
  void QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath, const std::string& backupFolderPath,
                          bool keepHistoryCopy, bool needRestart,
                          std::function<void(const Result<void>&)> done) override {
    auto result = StartBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart);
    // Runs on the caller's thread before this method returns, with mu_ already released, so `done`
    // may call back into the fake.
    if (done) done(result);
  }

  Result<void> StopBackup(const std::string& clientFolderPath, bool keep) override {
    std::lock_guard lock(mu_);
    // A stop that is scripted to fail is recorded too.
    stops_.push_back({clientFolderPath, keep});
    if (stopError_) return Error(*stopError_);
    return Ok();
  }

  void UpdateAuthentication(const std::string& token) override {
    std::lock_guard lock(mu_);
    tokens_.push_back(token);
  }

  BackupErrors LastRunErrors(const std::string& clientFolderPath) const override {
    std::lock_guard lock(mu_);
    BackupErrors out = errors_;
    // Replaces the path given to SetErrors with the one asked for.
    out.ClientFolderPath = clientFolderPath;
    return out;
  }

  DeviceStatus GetDeviceStatus() const override {
    std::lock_guard lock(mu_);
    return device_;
  }

  // Test controls and records.
  void SetDeviceStatus(DeviceStatus s) { std::lock_guard l(mu_); device_ = std::move(s); }
  void SetErrors(BackupErrors e) { std::lock_guard l(mu_); errors_ = std::move(e); }
  void SetList(std::vector<FolderBackup> list) { std::lock_guard l(mu_); list_ = std::move(list); }
  void SetListError(std::string e) { std::lock_guard l(mu_); listError_ = std::move(e); }
  void SetStopError(std::string e) { std::lock_guard l(mu_); stopError_ = std::move(e); }
  void SetStartError(std::string e) { std::lock_guard l(mu_); startError_ = std::move(e); }
  // While held, GetBackups waits (a request in flight).
  void HoldList(bool hold) {
    { std::lock_guard l(mu_); holdList_ = hold; }
    cv_.notify_all();
  }
  bool WaitListCalls(int n, std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return listCalls_ >= n; });
  }
  bool WaitStarts(size_t n, std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return starts_.size() >= n; });
  }
  std::vector<StartCall> Starts() const { std::lock_guard l(mu_); return starts_; }
  std::vector<StopCall> Stops() const { std::lock_guard l(mu_); return stops_; }
  std::vector<std::string> Tokens() const { std::lock_guard l(mu_); return tokens_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FolderBackup> list_;
  std::optional<std::string> listError_, stopError_, startError_;
  bool holdList_ = false;
  int listCalls_ = 0;
  std::vector<StartCall> starts_;
  std::vector<StopCall> stops_;
  std::vector<std::string> tokens_;
  BackupErrors errors_;
  DeviceStatus device_;
};

}  // namespace halvo::api::testing
