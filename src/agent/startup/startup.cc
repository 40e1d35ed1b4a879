#include "agent/startup/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/api/api_document.h"
#include "agent/api/api_key.h"
#include "agent/api/api_service.h"
#include "agent/backup/backup_service.h"
#include "agent/events/message_bus_wrapper.h"
#include "agent/remote/upload_limit_setting.h"
#include "agent/runtime/agent_state.h"
#include "agent/runtime/config_store.h"
#include "agent/startup/backend_adapter.h"
#include "agent/startup/copy_jobs_adapter.h"
#include "agent/startup/event_dispatch.h"
#include "agent/watch/watch_service.h"
#include "common/ignore/folder_rules.h"
#include "common/background_tasks.h"
#include "common/logger.h"
#include "common/platform/open_file_limit.h"
#include "common/platform/thread_name.h"

namespace halvo {

namespace {

constexpr auto kTriggerInterval = std::chrono::seconds(10);
constexpr auto kWatchRefreshInterval = std::chrono::seconds(5);
// How long a run started through the API waits for its folder to be watched.
constexpr auto kWatchFolderLimit = std::chrono::seconds(30);
constexpr auto kShutdownLimit = std::chrono::seconds(30);
constexpr int kEventPublishers = 4;

// What ends the agent: a shutdown signal, or the end of serving (a listen
// failure included). Shared by the threads that report them and the one
// that waits.
class ShutdownCause {
 public:
  struct Seen {
    int signal = 0;
    std::optional<Result<void>> served;
  };

  void Signal(int sig) {
    {
      std::lock_guard lock(mu_);
      seen_.signal = sig;
    }
    cv_.notify_all();
  }
  void Served(Result<void> result) {
    {
      std::lock_guard lock(mu_);
      seen_.served = std::move(result);
    }
    cv_.notify_all();
  }
  // Until a signal arrives, serving ends or ctx ends; what was seen by then.
  Seen Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] { return seen_.signal != 0 || seen_.served.has_value(); });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Seen seen_;
};

// Takes SIGINT and SIGTERM on a thread of its own. The signals are blocked
// in every thread, so this one alone receives them. Destruction wakes the
// thread with a signal sent to it only, and joins it.
class SignalWaiter {
 public:
  SignalWaiter(const sigset_t& signals, std::shared_ptr<ShutdownCause> cause)
      : signals_(signals), cause_(std::move(cause)), thread_([this] { Run(); }) {}
  ~SignalWaiter() {
    stopping_.store(true);
    // A thread that has ended but is not joined yet may still be signalled;
    // the signal then goes nowhere.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  void Run() {
    platform::SetThreadName("signal-wait");
    int sig = 0;
    while (sigwait(&signals_, &sig) != 0) {
    }
    if (!stopping_.load()) cause_->Signal(sig);
  }

  const sigset_t signals_;
  const std::shared_ptr<ShutdownCause> cause_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once the rest is there
};

[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Asks the device for its identity until it answers or a signal arrives
// (nullopt then).
std::optional<DeviceID> IdentifyUntilSignal(const Context& root, const std::string& deviceInfoURL,
                                            const std::shared_ptr<ShutdownCause>& cause) {
  auto deviceInfo = orvane_drive::NewOrvaneDriveService(deviceInfoURL);
  if (!deviceInfo) Log().Fatal("Could not initiate device info service: %s", deviceInfo.error().text());
  Context identifyCtx = root.WithCancel();
  std::jthread stopper([cause, identifyCtx] {
    cause->Wait(identifyCtx);
    identifyCtx.Cancel();
  });
  auto deviceID = IdentifyDevice(identifyCtx, **deviceInfo);
  identifyCtx.Cancel();
  stopper.join();
  if (!deviceID) return std::nullopt;
  return *deviceID;
}

// The services and tasks of the running agent. The tasks see `root`
// cancelled when the agent stops; they are not awaited.
struct RunningAgent {
  std::unique_ptr<BackgroundTasks> tasks;
  api::APIService api;
};

// The verify and restore jobs, reading the device's copy through its
// WebDAV endpoint and its backup service's records.
std::shared_ptr<copy::CopyJobs> NewCopyJobs(const Settings& settings, const DeviceID& deviceID,
                                            const std::string& gatewayURL, std::shared_ptr<AgentState> state,
                                            std::shared_ptr<const ConfigStore> config) {
  auto device = proxy::NewClientWithResponses(gatewayURL + "/v2/files");
  if (!device) Log().Fatal("Could not initiate the device backup API client: %s", device.error().text());
  copy::CopyJobsOptions options;
  options.state = std::move(state);
  options.deviceID = deviceID;
  options.deviceHost = settings.DeviceHost;
  options.configFolder = settings.ConfigFolder;
  options.devicePath = DeviceRecordPath(*device, settings.ClientID, ProcessAuthEditor());
  options.configured = [config, deviceID](const std::string& folder) {
    return config->FolderSettings(deviceID, folder).has_value();
  };
  return std::make_shared<copy::CopyJobs>(std::move(options));
}

// Creates the services in their order and starts their tasks, the local API
// server last. Creation failures end the process.
RunningAgent StartServices(const Context& root, const Settings& settings, const DeviceID& deviceID,
                           const api::APIDocument& document, const std::shared_ptr<ConfigStore>& config) {
  const std::string gatewayURL = ServiceURL(settings.DeviceHost, settings.DeviceGatewayPort);
  RunningAgent agent{std::make_unique<BackgroundTasks>(root), {}};
  BackgroundTasks& tasks = *agent.tasks;

  auto messageBus = NewMessageBus(gatewayURL, ProcessAuthEditor());
  if (!messageBus) Log().Fatal("Could not initiate message bus: %s", messageBus.error().text());
  std::shared_ptr<MessageBus> bus = *messageBus;
  tasks.Start("register-events", [bus](const Context& ctx) { bus->RegisterEventTypes(ctx); });

  auto sink = std::make_shared<MessageBusSink>(bus, kEventPublishers);
  RunSettings runSettings{settings.ClientID,   settings.ClientName,     settings.ClientType,
                          settings.DeviceHost, settings.scanThrottling, settings.transferThrottling,
                          settings.ConfigFolder, settings.LogFolder};
  std::string stateWarning;
  auto state = AgentState::Open(settings.ConfigFolder, &stateWarning);
  if (!stateWarning.empty()) Log().Error("%s", stateWarning);
  // One limiter for every upload of every run, in force before the first.
  auto limiter = std::make_shared<remote::UploadLimiter>();
  remote::UseUploadLimiter(limiter);
  auto uploadLimit = std::make_shared<remote::UploadLimitSetting>(state, limiter);
  if (auto problem = uploadLimit->Load(settings.uploadLimit)) Log().Error("%s", *problem);
  if (auto table = limiter->Timetable(); !table.AlwaysOff()) Log().Info("upload limit: %s", table.Text());
  auto backup =
      NewBackupService(gatewayURL, settings.DeviceAuthentication, deviceID, std::move(runSettings), sink, state, config);
  if (!backup) Log().Fatal("Could not initiate backup service: %s", backup.error().text());
  std::shared_ptr<BackupService> service = *backup;
  PublishBackupService(service);

  // The watcher exists before the trigger loop starts, so that each start-up
  // run has its folder watched before it scans: a change made at any moment
  // after the agent started is then either seen by the scan or marked.
  auto watcher = watch::FSNotifyService::NewFSNotifyService();
  if (!watcher) Log().Fatal("Could not initiate FSNotifyService: %s", watcher.error().text());
  std::shared_ptr<watch::FSNotifyService> fsNotifyService = std::move(*watcher);
  service->SetWatchBeforeStartupRuns([fsNotifyService](const Context& ctx, const std::string& folder) {
    (void)fsNotifyService->WatchFolder(ctx.WithTimeout(kWatchFolderLimit), folder);
  });

  service->TakeStartupFolders();  // before the local API can add any
  tasks.Start("trigger-loop", [service](const Context& ctx) { service->Start(ctx, kTriggerInterval); });

  fsNotifyService->SetLeftOutRules(
      [service](const std::string& folder) -> std::shared_ptr<const WalkFilter> { return service->LeftOutRules(folder); },
      std::string(ignore::kIgnoreFileName));
  tasks.Start("watch-events", [service, fsNotifyService](const Context& ctx) {
    fsNotifyService->Start(
        ctx,
        [service](const watch::Event& event) {
          service->HandleFSNotifyEvent(event.path, event.changedAt == std::chrono::steady_clock::time_point{}
                                                       ? std::nullopt
                                                       : std::optional(event.changedAt));
        },
        [service] { service->MarkAllWatchedFolders(); });
  });
  tasks.Start("watch-refresh", [service, fsNotifyService](const Context& ctx) {
    fsNotifyService->KeepRefreshingWatchList(ctx, kWatchRefreshInterval,
                                             [service] { return service->GetClientFolderPaths(false); });
  });
  tasks.Start("heartbeat", [service](const Context& ctx) { service->RunHeartbeat(ctx); });

  auto apiKey = api::LoadOrCreateAPIKey(settings.ConfigFolder);
  if (!apiKey) Log().Fatal("Could not prepare the local API key: %s", apiKey.error().text());
  api::APIServiceConfig apiConfig;
  apiConfig.backend = std::make_shared<BackupServiceBackend>(
      service, [fsNotifyService](const Context& ctx, const std::string& folder) {
        (void)fsNotifyService->WatchFolder(ctx.WithTimeout(kWatchFolderLimit), folder);
      });
  apiConfig.config = config;
  apiConfig.uploadLimit = uploadLimit;
  apiConfig.copyJobs = std::make_shared<CopyJobsBackend>(NewCopyJobs(settings, deviceID, gatewayURL, state, config));
  apiConfig.document = document;
  apiConfig.apiKey = *apiKey;
  agent.api = api::startAPIServiceOverTCPIP(settings.LocalPort, apiConfig);
  return agent;
}

// Waits for a signal or the end of serving, whichever comes first, then
// shuts the API server down within the limit. A server error and a failed
// shutdown end the process.
void AwaitShutdown(const Context& root, const std::string& localPort, api::APIService& api,
                   const std::shared_ptr<ShutdownCause>& cause) {
  std::jthread serveWaiter([cause, errors = api.errors, root] {
    platform::SetThreadName("serve-wait");
    if (auto result = errors->Take(root)) cause->Served(std::move(*result));
  });
  ShutdownCause::Seen seen = cause->Wait(Context::Background());
  if (seen.signal == 0 && seen.served && !*seen.served) {
    Log().Fatal("Could not listen on %s: %s", localPort, seen.served->error().text());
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
  root.Cancel();  // ends the serve waiter's wait, so it joins at once
}

// A notifier that holds a descriptor per watched directory runs out of the
// usual soft limit long before the watch list is full.
void RaiseOpenFiles() {
  auto limit = platform::RaiseOpenFileLimit();
  if (!limit) {
    Log().Error("open-file limit: %s", limit.error().text());
    return;
  }
  if (limit->now != limit->before) Log().Info("open-file limit raised from %d to %d", limit->before, limit->now);
}

}  // namespace

void RunAgent(const Settings& settings) {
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
  RaiseOpenFiles();

  auto config = std::make_shared<ConfigStore>();
  if (auto r = config->Load(settings.ConfigFolder); !r) {
    Log().Fatal("Could not load config from %s: %s", settings.ConfigFolder, r.error().text());
  }

  Context root = Context::Background();
  // A signal during identification ends the agent as well.
  auto cause = std::make_shared<ShutdownCause>();
  SignalWaiter signalWaiter(signals, cause);
  auto deviceID = IdentifyUntilSignal(root, ServiceURL(settings.DeviceHost, settings.DeviceInfoPort), cause);
  if (!deviceID) {
    Log().Info("Shutting down %s...", kModuleName);
    Log().Info("Module %s stopped", kModuleName);
    root.Cancel();
    ExitNow(0);
  }

  RunningAgent agent = StartServices(root, settings, *deviceID, *document, config);
  AwaitShutdown(root, settings.LocalPort, agent.api, cause);
  // Runs and the other tasks are not awaited: they have seen the root
  // context cancelled, and the process ends here without unwinding them.
  ExitNow(0);
}

}  // namespace halvo
