#include "agent/backup/backup_service.h"

#include "agent/backup/configured_folders.h"
#include "agent/backup/device_calls.h"
#include "agent/backup/paths.h"
#include "agent/remote/webdav_ports.h"
#include "common/logger.h"

namespace halvo {

namespace {

RunEnvironment MakeEnvironment(const BackupService::Options& options,
                               std::shared_ptr<proxy::ClientWithResponsesInterface> proxyClient,
                               BackupService& service) {
  RunEnvironment env;
  env.proxyClient = std::move(proxyClient);
  env.events = options.events;
  env.settings = options.settings;
  env.hashCache = options.hashCache;
  env.authEditor = service.AuthEditor();
  env.leftOutRules = [&service](const std::string& folder) { return service.LeftOutRules(folder); };
  env.transferPortSeen = [&service](const std::optional<std::string>& port) {
    remote::RememberWebDavPort(*service.agentState(), service.deviceID(), port);
  };
  env.deviceState = &service.deviceState();
  return env;
}

}  // namespace

BackupService::BackupService(Options options)
    : deviceID_(options.deviceID),
      gatewayURL_(options.gatewayURL),
      // Every device call tells the device's state whether it got through.
      proxyClient(WatchDeviceCalls(options.proxyClient, &deviceState_)),
      state_(options.state ? options.state : AgentState::InMemory()),
      config_(options.config ? options.config : std::make_shared<ConfigStore>()),
      authenticationToken(options.authenticationToken),
      deviceState_(options.wallClock),
      leftOutRules_({{"log folder", options.settings.LogFolder}, {"config folder", options.settings.ConfigFolder}}),
      env_(MakeEnvironment(options, proxyClient, *this)),
      triggers_(triggerOptions(options)),
      listing_({options.deviceID, options.settings.ClientID, proxyClient, AuthEditor(), &sessions_,
                [this](const std::string& folder) { triggers_.MarkOutOfStep(folder); },
                options.deviceRefreshInterval, config_.get(), state_, options.wallClock}),
      runQueue_(std::make_unique<RunQueue>(
          options.maxRunsAtOnce, [this](const Context& ctx, const std::string& folder, RunQueue::Request& run) {
            return runQueued(ctx, folder, run);
          })) {
  // A device that answers again catches up at once, not on its backoff.
  deviceState_.OnRecovered([this] { triggers_.RetryWaitingNow(); });
}

BackupTriggers::Options BackupService::triggerOptions(const Options& options) {
  BackupTriggers::Options o;
  o.deviceID = options.deviceID;
  o.config = config_.get();
  o.clock = options.clock;
  o.startRun = [this](const Context& ctx, const std::string& folder, const BackupSettings& settings,
                       std::function<void(const Context&)> beforeStart) {
    return runAndWait(ctx, folder, settings.BackupFolderPath, settings.KeepHistoryCopy, false,
                      std::move(beforeStart));
  };
  o.queueRun = [this](const Context& ctx, const std::string& folder, const BackupSettings& settings) {
    QueueBackupAndSync(ctx, folder, settings.BackupFolderPath, settings.KeepHistoryCopy, false);
  };
  o.busy = [this](const std::string& folder) { return sessions_.Has(FolderKey(folder)); };
  o.jitter = options.retryJitter;
  o.leavesOut = [this](const std::string& folder, std::string_view relativePath) {
    return LeftOutRules(folder)->LeavesOutChangedPath(folder, relativePath);
  };
  o.startupWorkers = options.settings.transferThrottling;
  o.changed = [this](const std::vector<std::string>& folders) { listing_.FolderChanged(folders); };
  return o;
}

BackupService::~BackupService() {
  runQueue_.reset();  // cancels the runs under way and waits for them
}

std::shared_ptr<const FolderFilter> BackupService::LeftOutRules(const std::string& folder) {
  return leftOutRules_.Get(folder);
}

Result<std::shared_ptr<BackupService>> NewBackupService(const std::string& gatewayURL,
                                                        const std::string& authenticationToken,
                                                        const DeviceID& deviceID, RunSettings settings,
                                                        std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<AgentState> state,
                                                        std::shared_ptr<ConfigStore> config) {
  auto client = proxy::NewClientWithResponses(gatewayURL + "/v2/files");
  if (!client) return client.error();
  BackupService::Options options;
  options.gatewayURL = gatewayURL;
  options.authenticationToken = authenticationToken;
  options.deviceID = deviceID;
  options.proxyClient = std::shared_ptr<proxy::ClientWithResponsesInterface>(std::move(*client));
  options.events = std::move(events);
  options.settings = std::move(settings);
  options.state = std::move(state);
  options.config = std::move(config);
  return std::make_shared<BackupService>(std::move(options));
}

// Requests edited after this carry the new token; those already edited keep the old one.
void BackupService::UpdateAuthentication(const std::string& token) {
  authenticationToken.With([&](std::string& t) { t = token; });
}

Result<void> BackupService::UpdateRequestWithAuthentication(const Context&, apiclient::HttpRequest& request) const {
  // Copied out so that the lock is not held while the request is changed.
  std::string token = authenticationToken.With([](const std::string& t) { return t; });
  if (!token.empty()) request.SetHeader("Authorization", token);
  return Ok();
}

// The editor holds a plain `this`, so it must not be used after the service is gone.
apiclient::RequestEditorFn BackupService::AuthEditor() const {
  return [this](const Context& ctx, apiclient::HttpRequest& req) { return UpdateRequestWithAuthentication(ctx, req); };
}

std::vector<std::string> BackupService::GetClientFolderPaths(bool includePaused) const {
  return ConfiguredFolderPaths(*config_, deviceID_, includePaused);
}

std::optional<FolderOutcome> BackupService::LastOutcome(const std::string& clientFolderPath) const {
  return listing_.Outcome(FolderKey(clientFolderPath));
}

BackupErrors BackupService::LastRunErrors(const std::string& clientFolderPath) const {
  BackupErrors out = listing_.LastRunErrors(FolderKey(clientFolderPath));
  out.ClientFolderPath = clientFolderPath;
  return out;
}

Result<void> BackupService::SendLastBackupSucceeded(const Context& ctx, const std::string& folderPath, bool success) {
  return SendCompletionReport(ctx, env_, folderPath, success);
}

namespace {
// Each load takes a reference of its own, so a service replaced by a later publish lives on until
// its last user lets go.
std::atomic<std::shared_ptr<BackupService>> g_backupService;
}

std::shared_ptr<BackupService> CurrentBackupService() { return g_backupService.load(); }

void PublishBackupService(std::shared_ptr<BackupService> service) { g_backupService.store(std::move(service)); }

apiclient::RequestEditorFn ProcessAuthEditor() {
  return [](const Context& ctx, apiclient::HttpRequest& req) -> Result<void> {
    // Holding the pointer for the whole call keeps the service alive even if another one is
    // published meanwhile.
    auto service = CurrentBackupService();
    if (!service) return Ok();
    return service->UpdateRequestWithAuthentication(ctx, req);
  };
}

}  // namespace halvo
