#include "lean_device.h"

#include <httplib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/eventually.h"

namespace halvo::faults {

namespace {

constexpr const char* kJSON = "application/json";

std::string FolderOf(const nlohmann::json& record) {
  if (!record.is_object() || !record.contains("client_folder_path") || !record["client_folder_path"].is_string()) {
    return "";
  }
  return record["client_folder_path"];
}

}  // namespace

LeanDevice::LeanDevice() : server_(std::make_unique<httplib::Server>()) {
  // Each connection the agent keeps open holds a server thread: enough of
  // them that no call waits for another's connection to time out.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Head and body go out in two writes; without this the body waits for the
  // agent's delayed acknowledgement, some 40 ms per call.
  server_->set_tcp_nodelay(true);
  // Preparation and server check.
  server_->Post(R"(/v2/files/backup/[^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto record = nlohmann::json::parse(req.body, nullptr, false);
    const std::string folder = FolderOf(record);
    nlohmann::json data{{"backup_folder_path", "/Backups" + folder}, {"client_folder_path", folder}};
    if (req.get_param_value("prepare_only") == "true") {
      runBegins(folder);
    } else {
      nlohmann::json list = nlohmann::json::object();
      if (record.is_object() && record.contains("client_folder_file_sizes")) {
        for (const auto& [rel, size] : record["client_folder_file_sizes"].items()) list[rel] = "/store" + folder + "/" + rel;
      }
      data["client_folder_file_transfer_list"] = std::move(list);
      data["transfer_port"] = std::to_string(port_);
    }
    res.set_content(nlohmann::json{{"data", std::move(data)}}.dump(), kJSON);
  });
  // The completion report.
  server_->Put(R"(/v2/files/backup/[^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    runEnds(req.get_param_value("client_folder_path"));
    res.set_content(R"({"data":{}})", kJSON);
  });
  server_->Get(R"(/v2/files/backup/[^/]+)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[]})", kJSON);
  });
  // Uploads.
  server_->Put(R"(/store/.*)", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      ++uploads_;
    }
    res.status = 201;
  });
  // Heartbeats, event types and events.
  server_->Post(R"(/v2/(files/client|message_bus)/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", kJSON);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() only takes once the loop runs.
  halvo::testing::Eventually([this] { return server_->is_running(); });
}

LeanDevice::~LeanDevice() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LeanDevice::runBegins(const std::string& folder) {
  std::lock_guard lock(mu_);
  underWay_.insert(folder);
  mostAtOnce_ = std::max(mostAtOnce_, underWay_.size());
}

void LeanDevice::runEnds(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (auto it = underWay_.find(folder); it != underWay_.end()) underWay_.erase(it);
  completed_.insert(folder);
  ++completions_;
}

size_t LeanDevice::MostRunsAtOnce() {
  std::lock_guard lock(mu_);
  return mostAtOnce_;
}

size_t LeanDevice::Completions() {
  std::lock_guard lock(mu_);
  return completions_;
}

size_t LeanDevice::CompletedFolders() {
  std::lock_guard lock(mu_);
  return completed_.size();
}

size_t LeanDevice::Uploads() {
  std::lock_guard lock(mu_);
  return uploads_;
}

}  // namespace halvo::faults
