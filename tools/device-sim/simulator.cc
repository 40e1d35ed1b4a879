/*
 * Assembles the device and controls its lifetime. Start prepares the folders, loads the saved
 * state, binds the three listeners, and only then builds the services and routes, since some of
 * them need the port numbers the system chose. The serving threads start last, when nothing they
 * read is still being set up. Stop ends the listeners but leaves the parts in place until the
 * object is destroyed.
 */
#include "simulator.h"


#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "dav_server.h"
#include "device_identity.h"
#include "http_routes.h"
#include "serving_thread.h"
#include "stored_file_hashes.h"
#include "wire_json.h"

namespace halvo::device_sim {

namespace fs = std::filesystem;

// The order of the members matters: they are destroyed from last to first, so the servers go
// before the routes, and those before the services, hash cache, store and storage tree they refer
// to. A new member belongs after everything it refers to.
struct Simulator::Parts {
  std::unique_ptr<StorageTree> storage;
  std::unique_ptr<FolderBackupStore> store;
  std::unique_ptr<MessageBusService> bus;
  StoredFileHashes hashes;
  std::unique_ptr<DeviceBackupService> backups;
  JsonRoutes infoRoutes{"info"};
  JsonRoutes gatewayRoutes{"gateway"};
  ServingThread info;
  ServingThread gateway;
  std::unique_ptr<DavServer> dav;
};

Result<std::unique_ptr<Simulator>> Simulator::Start(const Options& options) {
  // The constructor is private, so std::make_unique cannot call it. Every early return below
  // destroys this object, and Stop copes with `parts_` not being set yet.
  std::unique_ptr<Simulator> sim(new Simulator());
  sim->host_ = options.host;
  std::error_code ec;
  sim->stateDir_ = fs::absolute(options.stateDir, ec);
  if (ec) return Error("state dir " + options.stateDir + ": " + ec.message());
  fs::create_directories(sim->stateDir_, ec);
  if (ec) return Error("create " + sim->stateDir_.string() + ": " + ec.message());
  // `ec` was found clear just above, so the check that follows can only fail when a given folder
  // was made absolute.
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
  p.bus->SetPublishDelay(std::chrono::milliseconds(options.publishDelayMs));
  // These values are matched by position, so their order must follow DavSettings rather than
  // Options.
  DavSettings dav{options.webdavAutocreate, options.failUploads,          options.stallUploads,
                  options.dropUploads,      options.uploadBytesPerSecond, options.faultsPerPath,
                  options.downloadBytesPerSecond};
  p.dav = std::make_unique<DavServer>(DavHandler(*p.storage, std::move(dav)));

  // A slow device holds little: left alone, the loopback's receive buffer
  // grows to tens of megabytes, and the sender would see a large file as
  // sent long before the device has read it.
  const uint64_t rate = options.uploadBytesPerSecond;
  // A sixteenth of a second's worth, from 16 KiB to 1 MiB: a rate of 1,000,000 gives 62,500 bytes,
  // 100,000 is raised to 16,384, and 100,000,000 is cut to 1,048,576. Clamping before the cast
  // keeps the value within int. Without a rate, 0 leaves the system's buffer alone.
  const int receiveBuffer = rate ? static_cast<int>(std::clamp<uint64_t>(rate / 16, 16 * 1024, 1024 * 1024)) : 0;
  auto webdavPort = p.dav->Listen(options.host, options.webdavPort, receiveBuffer);
  if (!webdavPort) return webdavPort.error().Wrap("webdav");
  auto infoPort = p.info.Listen(options.host, options.infoPort, p.infoRoutes, JsonRoutes::Limits());
  if (!infoPort) return infoPort.error().Wrap("device info");
  auto gatewayPort = p.gateway.Listen(options.host, options.gatewayPort, p.gatewayRoutes, JsonRoutes::Limits());
  if (!gatewayPort) return gatewayPort.error().Wrap("gateway");
  sim->ports_ = SimPorts{*infoPort, *gatewayPort, *webdavPort};

  // With a transfer port set, clients are sent to that server, but the simulator's own WebDAV
  // listener still runs.
  p.backups = std::make_unique<DeviceBackupService>(*p.store, *p.storage, p.hashes,
                                                   options.transferPort ? options.transferPort : *webdavPort);
  AddDeviceInfoRoutes(p.infoRoutes, DeviceInfo{*hash, options.host, *infoPort, *gatewayPort, *webdavPort});
  p.gatewayRoutes.RequireAccessToken(options.accessToken);
  // The period counts from here, not from the first request, and the steady clock keeps it
  // unaffected by changes of the system time. The info routes get neither this nor the token.
  p.gatewayRoutes.RefuseUntil(std::chrono::steady_clock::now() + std::chrono::seconds(options.refuseForSeconds));
  AddBackupRoutes(p.gatewayRoutes, *p.backups);
  AddMessageBusRoutes(p.gatewayRoutes, *p.bus);

  p.dav->Start();
  p.info.Start("sim-info");
  p.gateway.Start("sim-gateway");
  return sim;
}

Simulator::~Simulator() { Stop(); }

// `stopped_` is a plain bool, so calls must not overlap. `parts_` is null when Start failed before
// creating it.
void Simulator::Stop() {
  if (stopped_ || !parts_) return;
  stopped_ = true;
  parts_->info.Stop();
  parts_->gateway.Stop();
  parts_->dav->Stop();
}

std::string Simulator::ReadyLine() const {
  nlohmann::ordered_json line{{"host", host_},
                              {"info_port", ports_.info},
                              {"gateway_port", ports_.gateway},
                              {"webdav_port", ports_.webdav},
                              {"state_dir", stateDir_.string()}};
  // Indent -1 keeps the output on one line, and the replace handler substitutes bytes of the path
  // that are not valid UTF-8, where the default would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvo::device_sim
