#include "simulator.h"

#include <httplib.h>
#include <pthread.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/logger.h"
#include "dav_server.h"
#include "device_identity.h"
#include "http_routes.h"
#include "stored_file_hashes.h"
#include "wire_json.h"

namespace halvo::device_sim {

namespace fs = std::filesystem;

struct Simulator::Parts {
  std::unique_ptr<StorageTree> storage;
  std::unique_ptr<FolderBackupStore> store;
  std::unique_ptr<MessageBusService> bus;
  StoredFileHashes hashes;
  std::unique_ptr<DeviceBackupService> backups;
  httplib::Server info;
  httplib::Server gateway;
  std::unique_ptr<DavServer> dav;
};

namespace {

Result<int> Bind(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) {
    int bound = server.bind_to_any_port(host);
    if (bound < 0) return Error("listen on " + host + ": no free port");
    return bound;
  }
  if (!server.bind_to_port(host, port)) return Error("listen on " + host + ":" + std::to_string(port) + ": cannot bind");
  return port;
}

std::jthread Serve(httplib::Server& server, const char* threadName, const char* what) {
  std::jthread thread([&server, threadName, what] {
    pthread_setname_np(pthread_self(), threadName);
    try {
      server.listen_after_bind();
    } catch (const std::exception& e) {
      Log().Error("%s server ended: %s", what, e.what());
    }
  });
  // httplib only honours stop() once its loop runs: wait for that, so a
  // quick Stop after Start cannot leave the loop running forever.
  Context ready = Context::Background().WithTimeout(std::chrono::seconds(10));
  while (!server.is_running() && ready.SleepFor(std::chrono::milliseconds(1))) {
  }
  return thread;
}

}  // namespace

Result<std::unique_ptr<Simulator>> Simulator::Start(const Options& options) {
  std::unique_ptr<Simulator> sim(new Simulator());
  sim->host_ = options.host;
  std::error_code ec;
  sim->stateDir_ = fs::absolute(options.stateDir, ec);
  if (ec) return Error("state dir " + options.stateDir + ": " + ec.message());
  fs::create_directories(sim->stateDir_, ec);
  if (ec) return Error("create " + sim->stateDir_.string() + ": " + ec.message());
  const fs::path storageDir = options.storageDir.empty() ? sim->stateDir_ / "storage" : fs::absolute(options.storageDir, ec);
  if (ec) return Error("storage dir " + options.storageDir + ": " + ec.message());
  fs::create_directories(storageDir, ec);
  if (ec) return Error("create " + storageDir.string() + ": " + ec.message());

  auto hash = LoadOrCreateDeviceHash(sim->stateDir_);
  if (!hash) return hash.error();
  auto store = FolderBackupStore::Open(sim->stateDir_ / "folder_backups.json");
  if (!store) return store.error();
  auto bus = MessageBusService::Open(sim->stateDir_ / "events.jsonl");
  if (!bus) return bus.error();

  sim->parts_ = std::make_unique<Parts>();
  Parts& p = *sim->parts_;
  p.storage = std::make_unique<StorageTree>(storageDir);
  p.store = std::move(*store);
  p.bus = std::move(*bus);
  DavSettings dav{options.webdavAutocreate, options.failUploads,          options.stallUploads,
                  options.dropUploads,      options.uploadBytesPerSecond, options.faultsPerPath};
  p.dav = std::make_unique<DavServer>(DavHandler(*p.storage, std::move(dav)));

  ConfigureServer(p.info, "info");
  ConfigureServer(p.gateway, "gateway");
  auto webdavPort = p.dav->Listen(options.host, options.webdavPort);
  if (!webdavPort) return webdavPort.error().Wrap("webdav");
  auto infoPort = Bind(p.info, options.host, options.infoPort);
  if (!infoPort) return infoPort.error().Wrap("device info");
  auto gatewayPort = Bind(p.gateway, options.host, options.gatewayPort);
  if (!gatewayPort) return gatewayPort.error().Wrap("gateway");
  sim->ports_ = SimPorts{*infoPort, *gatewayPort, *webdavPort};

  p.backups = std::make_unique<DeviceBackupService>(*p.store, *p.storage, p.hashes,
                                                   options.transferPort ? options.transferPort : *webdavPort);
  AddDeviceInfoRoutes(p.info, DeviceInfo{*hash, options.host, *infoPort, *gatewayPort, *webdavPort});
  RequireAccessToken(p.gateway, options.accessToken);
  AddBackupRoutes(p.gateway, *p.backups);
  AddMessageBusRoutes(p.gateway, *p.bus);
  AddFallbackRoutes(p.gateway);
  AddFallbackRoutes(p.info);

  p.dav->Start();
  sim->infoThread_ = Serve(p.info, "sim-info", "device info");
  sim->gatewayThread_ = Serve(p.gateway, "sim-gateway", "gateway");
  return sim;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  if (stopped_ || !parts_) return;
  stopped_ = true;
  parts_->info.stop();
  parts_->gateway.stop();
  parts_->dav->Stop();
  if (infoThread_.joinable()) infoThread_.join();
  if (gatewayThread_.joinable()) gatewayThread_.join();
}

std::string Simulator::ReadyLine() const {
  nlohmann::ordered_json line{{"host", host_},
                              {"info_port", ports_.info},
                              {"gateway_port", ports_.gateway},
                              {"webdav_port", ports_.webdav},
                              {"state_dir", stateDir_.string()}};
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvo::device_sim
