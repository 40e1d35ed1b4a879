// A running control API server on a free loopback port, with a fake
// backend, a temporary configuration folder and the request log in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/api/api_service.h"
#include "agent/runtime/config_store.h"
#include "fake_backup_backend.h"
#include "raw_http.h"
#include "support/log_capture.h"
#include "support/memory_writer.h"
#include "support/temp_dir.h"

namespace halvo::api::testing {

inline constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class APIServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configStore_->Load(dir_.path()));
    auto doc = LoadAPIDocument();
    ASSERT_TRUE(doc) << doc.error().text();
    config_.backend = backend_;
    config_.config = configStore_;
    config_.document = *doc;
    config_.apiKey = kKey;
    config_.requestLog = requestLog_;
  }

  void TearDown() override { service_.server.reset(); }

  // Starts the server with config_ as it is now.
  void Start() {
    service_ = startAPIServiceOverTCPIP("0", config_);
    ASSERT_TRUE(service_.server) << (service_.errors->TryTake().value_or(Ok()).has_value() ? "" : "listen failed");
    port_ = service_.server->Port();
  }

  // A request with the key, and a JSON content type when there is a body.
  RawResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}, bool withKey = true) {
    if (withKey) headers.emplace_back("Authorization", kKey);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return SendRaw(port_, BuildRequest(method, target, headers, body));
  }

  static std::string Message(const RawResponse& r) {
    try {
      return nlohmann::json::parse(r.body).at("message").get<std::string>();
    } catch (const std::exception&) {
      return "<no message in: " + r.body + ">";
    }
  }

  std::string ConfigText() const { return ::halvo::testing::ReadFile(dir_.Join("config.yaml")); }

  ::halvo::testing::LogCapture logs_;
  ::halvo::testing::TempDir dir_;
  std::shared_ptr<FakeBackupBackend> backend_ = std::make_shared<FakeBackupBackend>();
  // The settings the API stores, saved in dir_.
  std::shared_ptr<ConfigStore> configStore_ = std::make_shared<ConfigStore>();
  std::shared_ptr<::halvo::testing::MemoryWriter> requestLog_ = std::make_shared<::halvo::testing::MemoryWriter>();
  APIServiceConfig config_;
  APIService service_;
  int port_ = 0;
};

}  // namespace halvo::api::testing
