#include "agent/startup/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/api/api_document.h"
#include "agent/api/api_key.h"
#include "agent/api/api_service.h"
#include "agent/backup/backup_service.h"
#include "agent/events/message_bus_wrapper.h"
#include "agent/runtime/config_store.h"
#include "agent/runtime/settings.h"
#include "agent/startup/backend_adapter.h"
#include "agent/startup/event_dispatch.h"
#include "agent/watch/watch_service.h"
#include "common/logger.h"

namespace halvo {

namespace {

constexpr auto kTriggerInterval = std::chrono::seconds(10);
constexpr auto kWatchRefreshInterval = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr int kEventPublishers = 4;

// The long-running tasks of the agent. They are not awaited at exit: the
// process ends while they see the root context cancelled.
struct Tasks {
  std::vector<std::thread> threads;

  template <typename F>
  void Start(const char* name, F f) {
    threads.emplace_back([name, f = std::move(f)] {
      pthread_setname_np(pthread_self(), name);
      try {
        f();
      } catch (const std::exception& e) {
        Log().Error("task %s ended: %s", name, e.what());
      }
    });
  }
  void Abandon() {
    for (auto& t : threads) t.detach();
  }
};

// Waits for SIGINT or SIGTERM on a thread of its own; the signals are blocked
// in every thread so that only this one receives them.
int WaitForSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace

int RunAgent() {
  Settings& settings = AgentSettings();

  // The API document is part of the agent; a document that does not load
  // stops the start before anything else.
  auto document = api::LoadAPIDocument();
  if (!document) Log().Fatal("%s", document.error().text());

  // Block the shutdown signals before any thread exists, so every thread
  // inherits the mask and the signal waiter alone takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Log().Info("version: %s", kVersion);
  Log().Info("commit: %s", BuildCommit());
  Log().Info("date: %s", BuildDate());

  if (auto r = LoadConfig(settings.ConfigFolder); !r) {
    Log().Fatal("Could not load config from %s: %s", settings.ConfigFolder, r.error().text());
  }

  const std::string gatewayURL = ServiceURL(settings.DeviceHost, settings.DeviceGatewayPort);
  const std::string deviceInfoURL = ServiceURL(settings.DeviceHost, settings.DeviceInfoPort);
  Context root = Context::Background();

  // A signal during identification ends the agent as well.
  Tasks tasks;
  std::mutex shutdownMu;
  std::condition_variable_any shutdownCv;
  int receivedSignal = 0;
  std::thread signalWaiter([&] {
    pthread_setname_np(pthread_self(), "signal-wait");
    int sig = WaitForSignal(signals);
    {
      std::lock_guard lock(shutdownMu);
      receivedSignal = sig;
    }
    shutdownCv.notify_all();
  });
  signalWaiter.detach();

  auto deviceInfo = orvane_drive::NewOrvaneDriveService(deviceInfoURL);
  if (!deviceInfo) Log().Fatal("Could not initiate device info service: %s", deviceInfo.error().text());

  // Identification ends when the device answers, or at a signal.
  Context identifyCtx = root.WithCancel();
  std::thread identifyStopper([&] {
    std::unique_lock lock(shutdownMu);
    shutdownCv.wait(lock, identifyCtx.Token(), [&] { return receivedSignal != 0; });
    identifyCtx.Cancel();
  });
  auto deviceID = IdentifyDevice(identifyCtx, **deviceInfo);
  identifyCtx.Cancel();
  identifyStopper.join();
  if (!deviceID) {
    Log().Info("Shutting down %s...", kModuleName);
    Log().Info("Module %s stopped", kModuleName);
    root.Cancel();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  auto messageBus = NewMessageBus(gatewayURL, ProcessAuthEditor());
  if (!messageBus) Log().Fatal("Could not initiate message bus: %s", messageBus.error().text());
  std::shared_ptr<MessageBus> bus = *messageBus;
  tasks.Start("register-events", [root, bus] { bus->RegisterEventTypes(root); });

  auto sink = std::make_shared<MessageBusSink>(bus, kEventPublishers);
  auto backup = NewBackupService(gatewayURL, settings.DeviceAuthentication, *deviceID, sink);
  if (!backup) Log().Fatal("Could not initiate backup service: %s", backup.error().text());
  std::shared_ptr<BackupService> service = *backup;
  PublishBackupService(service);

  tasks.Start("trigger-loop", [root, service] { service->Start(root, kTriggerInterval); });

  auto watcher = watch::FSNotifyService::NewFSNotifyService();
  if (!watcher) Log().Fatal("Could not initiate FSNotifyService: %s", watcher.error().text());
  std::shared_ptr<watch::FSNotifyService> fsNotifyService = std::move(*watcher);
  tasks.Start("watch-events", [root, service, fsNotifyService] {
    fsNotifyService->Start(
        root, [service](const watch::Event& event) { service->HandleFSNotifyEvent(event.path); },
        [service] { service->MarkAllWatchedFolders(); });
  });
  tasks.Start("watch-refresh", [root, service, fsNotifyService] {
    fsNotifyService->KeepRefreshingWatchList(root, kWatchRefreshInterval,
                                             [service] { return service->GetClientFolderPaths(false); });
  });
  tasks.Start("heartbeat", [root, service] { service->RunHeartbeat(root); });

  auto apiKey = api::LoadOrCreateAPIKey(settings.ConfigFolder);
  if (!apiKey) Log().Fatal("Could not prepare the local API key: %s", apiKey.error().text());
  api::APIServiceConfig apiConfig;
  apiConfig.backend = std::make_shared<BackupServiceBackend>(service);
  apiConfig.document = *document;
  apiConfig.apiKey = *apiKey;
  api::APIService api = api::startAPIServiceOverTCPIP(settings.LocalPort, apiConfig);

  // Whichever comes first: a signal, or the result that ended serving (a
  // listen failure arrives here too).
  std::optional<Result<void>> served;
  std::thread serveWaiter([&, errors = api.errors] {
    pthread_setname_np(pthread_self(), "serve-wait");
    auto result = errors->Take(root);
    if (!result) return;
    {
      std::lock_guard lock(shutdownMu);
      served = std::move(result);
    }
    shutdownCv.notify_all();
  });
  serveWaiter.detach();
  {
    std::unique_lock lock(shutdownMu);
    shutdownCv.wait(lock, [&] { return receivedSignal != 0 || served.has_value(); });
    if (receivedSignal == 0 && served && !*served) {
      std::string text = served->error().text();
      lock.unlock();
      Log().Fatal("Could not listen on %s: %s", settings.LocalPort, text);
    }
  }
  Log().Info("Shutting down %s...", kModuleName);

  Context shutdownCtx = root.WithTimeout(kShutdownLimit);
  if (api.server) {
    if (auto r = api.server->Shutdown(shutdownCtx); !r) {
      Log().Fatal("Could not gracefully shutdown %s: %s", kModuleName, r.error().text());
    }
  }
  Log().Info("Module %s stopped", kModuleName);
  shutdownCtx.Cancel();
  root.Cancel();
  // Runs and other tasks are not awaited: the process ends here.
  tasks.Abandon();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace halvo
