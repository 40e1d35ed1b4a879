// A BackupService wired to a fake device on a loopback port, with recorded
// events, a settable clock, settings of its own and one configured device
// folder table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "agent/backup/backup_service.h"
#include "agent/runtime/config_store.h"
#include "common/atomic_file.h"
#include "backup_service_test_peer.h"
#include "fakes/recording_server.h"
#include "fakes/recording_event_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvo::testing {

inline const std::string kDevice = "dev-hash";

// The names of a run's events, as the tests look them up.
inline const std::string kBegin = "client:run_backup_begin";
inline const std::string kProgress = "client:run_backup_progress";
inline const std::string kError = "client:run_backup_error";
inline const std::string kEnd = "client:run_backup_end";

class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ConfigFolder = config_.path();
    ASSERT_TRUE(configStore_->Load(configStoreFolder_.path()));
    Rebuild();
  }

  // Requests of abandoned work (a preparation still in flight) may reach
  // the device after the test body; the server stops before the derived
  // fixture's members that its routes read are destroyed.
  void TearDown() override {
    service_.reset();
    device_.Stop();
  }

  // A new service against the fake device.
  void Rebuild() {
    auto client = proxy::NewClientWithResponses(device_.URL() + "/v2/files");
    ASSERT_TRUE(client);
    BackupService::Options o;
    o.gatewayURL = device_.URL();
    o.deviceID = kDevice;
    o.proxyClient = std::shared_ptr<proxy::ClientWithResponsesInterface>(std::move(*client));
    if (wrapProxy_) o.proxyClient = wrapProxy_(o.proxyClient);
    o.events = events_;
    o.settings = settings_;
    o.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs_.load())); };
    o.hashCache = hashCacheOptions_;
    o.maxRunsAtOnce = maxRunsAtOnce_;
    o.retryJitter = retryJitter_;
    o.deviceRefreshInterval = deviceRefreshInterval_;
    o.config = configStore_;
    o.state = state_;
    o.wallClock = wallClock_;
    service_ = std::make_shared<BackupService>(std::move(o));
  }

  // Adds the folder's settings as if config.yaml had held them at start-up.
  void Configure(const std::string& folder, const std::string& backup, bool paused = false, int64_t created = 100) {
    ConfigModel model = configStore_->Model();
    model.BackupSettings[kDevice][folder] = BackupSettings{backup, created, paused, true};
    auto text = EncodeConfig(model);
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(WriteFileAtomically(configStoreFolder_.Join("config.yaml"), *text));
    ASSERT_TRUE(configStore_->Load(configStoreFolder_.path()));
  }

  // The service's tables.
  BackupServiceTestPeer Peer() { return BackupServiceTestPeer(*service_); }

  void AdvanceClock(std::chrono::milliseconds d) { nowMs_ += d.count(); }
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
  }

  // Log text without the date and time of each line.
  std::string Logged() const {
    return std::regex_replace(log_.All(), std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"), "$1");
  }

  // What the next Rebuild gives the service.
  RunSettings settings_{"client-1", "name-1", "type-1", "127.0.0.1", 4, 4};
  LogCapture log_;
  TempDir config_;
  // The device folder settings every service of the test reads, saved in a
  // folder of their own.
  TempDir configStoreFolder_;
  std::shared_ptr<ConfigStore> configStore_ = std::make_shared<ConfigStore>();
  TempDir data_;
  RecordingServer device_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::atomic<int64_t> nowMs_{1'000'000};
  HashCacheOptions hashCacheOptions_;  // given to the next Rebuild
  int maxRunsAtOnce_ = kMaxRunsAtOnce;  // given to the next Rebuild
  std::function<double()> retryJitter_ = [] { return 1.0; };  // given to the next Rebuild
  // Listings refresh the device's records each time, unless a test says otherwise.
  std::chrono::steady_clock::duration deviceRefreshInterval_{};
  // Puts a test's own device client around the real one, at the next Rebuild.
  std::function<std::shared_ptr<proxy::ClientWithResponsesInterface>(
      std::shared_ptr<proxy::ClientWithResponsesInterface>)>
      wrapProxy_;
  std::shared_ptr<AgentState> state_;   // given to the next Rebuild; unsaved when empty
  std::function<std::chrono::system_clock::time_point()> wallClock_;  // given to the next Rebuild
  std::shared_ptr<BackupService> service_;
};

inline CannedAnswer Json(int status, const std::string& body) { return CannedAnswer{status, "application/json", body}; }

}  // namespace halvo::testing
