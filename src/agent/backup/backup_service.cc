#include "agent/backup/backup_service.h"

#include <chrono>
#include <random>

#include "common/bounded_text.h"
#include "common/logger.h"
#include "records/folder_backup.h"

namespace halvo {

BackupService::BackupService(Options options)
    : deviceID_(std::move(options.deviceID)),
      gatewayURL_(std::move(options.gatewayURL)),
      proxyClient(std::move(options.proxyClient)),
      events_(std::move(options.events)),
      settings_(std::move(options.settings)),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      hashCacheOptions_(std::move(options.hashCache)),
      state_(options.state ? std::move(options.state) : AgentState::InMemory()),
      lifetime_(Context::Background()),
      authenticationToken(std::move(options.authenticationToken)),
      leftOutRules_({{"log folder", settings_.LogFolder}, {"config folder", settings_.ConfigFolder}}),
      runQueue_(std::make_unique<RunQueue>(
          options.maxRunsAtOnce, [this](const Context& ctx, const std::string& folder, RunQueue::Request& run) {
            return runQueued(ctx, folder, run);
          })) {}

std::shared_ptr<const FolderFilter> BackupService::LeftOutRules(const std::string& folder) {
  return leftOutRules_.Get(folder);
}

BackupService::~BackupService() {
  runQueue_.reset();  // cancels the runs under way and waits for them
  lifetime_.Cancel();
  std::jthread refresh = refreshThread_.With([](std::jthread& t) { return std::move(t); });
  if (refresh.joinable()) refresh.join();  // outside the lock
}

Result<std::shared_ptr<BackupService>> NewBackupService(const std::string& gatewayURL,
                                                        const std::string& authenticationToken,
                                                        const DeviceID& deviceID, RunSettings settings,
                                                        std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<AgentState> state) {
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
  return std::make_shared<BackupService>(std::move(options));
}

void BackupService::UpdateAuthentication(const std::string& token) {
  authenticationToken.With([&](std::string& t) { t = token; });
}

Result<void> BackupService::UpdateRequestWithAuthentication(const Context&, apiclient::HttpRequest& request) const {
  std::string token = authenticationToken.With([](const std::string& t) { return t; });
  if (!token.empty()) request.SetHeader("Authorization", token);
  return Ok();
}

apiclient::RequestEditorFn BackupService::AuthEditor() const {
  return [this](const Context& ctx, apiclient::HttpRequest& req) { return UpdateRequestWithAuthentication(ctx, req); };
}

void BackupService::publish(const Context& ctx, const message_bus::EventType& type,
                            std::map<std::string, std::string> extra) const {
  if (events_) events_->Publish(ctx, type, std::move(extra));
}

namespace {
std::atomic<std::shared_ptr<BackupService>> g_backupService;
}

std::shared_ptr<BackupService> CurrentBackupService() { return g_backupService.load(); }

void PublishBackupService(std::shared_ptr<BackupService> service) { g_backupService.store(std::move(service)); }

apiclient::RequestEditorFn ProcessAuthEditor() {
  return [](const Context& ctx, apiclient::HttpRequest& req) -> Result<void> {
    auto service = CurrentBackupService();
    if (!service) return Ok();
    return service->UpdateRequestWithAuthentication(ctx, req);
  };
}

std::string RandomString(int n, bool onlyLetter) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kAll = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string_view alphabet = onlyLetter ? kLetters : kAll;
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

std::string DeviceAnswerText(const std::string& body) {
  auto decoded = DecodeJSON<BaseResponse>(body);
  if (decoded && decoded->Message) return BoundedText(*decoded->Message);
  return BoundedText(body);
}

std::optional<int64_t> BackupService::folderCount(const std::string& folder) const {
  return folderStats.With([&](const FolderStats& t) -> std::optional<int64_t> {
    auto it = t.folderCounts.find(folder);
    if (it == t.folderCounts.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<int64_t> BackupService::folderSize(const std::string& folder) const {
  return folderStats.With([&](const FolderStats& t) -> std::optional<int64_t> {
    auto it = t.folderSizes.find(folder);
    if (it == t.folderSizes.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace halvo
