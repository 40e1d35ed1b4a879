#include "agent/backup/backup_service.h"

#include <chrono>
#include <random>

#include "common/logger.h"
#include "records/folder_backup.h"

namespace halvo {

BackupService::BackupService(Options options)
    : deviceID_(std::move(options.deviceID)),
      gatewayURL_(std::move(options.gatewayURL)),
      proxyClient(std::move(options.proxyClient)),
      events_(std::move(options.events)),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      lifetime_(Context::Background()),
      authenticationToken(std::move(options.authenticationToken)),
      remoteBackups(std::make_shared<const RemoteBackupMap>()) {}

BackupService::~BackupService() {
  lifetime_.Cancel();
  std::jthread refresh;
  {
    std::lock_guard lock(refreshThreadMu_);
    refresh = std::move(refreshThread_);
  }
  if (refresh.joinable()) refresh.join();  // outside the lock
}

Result<std::shared_ptr<BackupService>> NewBackupService(const std::string& gatewayURL,
                                                        const std::string& authenticationToken,
                                                        const DeviceID& deviceID,
                                                        std::shared_ptr<EventSink> events) {
  auto client = proxy::NewClientWithResponses(gatewayURL + "/v2/files");
  if (!client) return client.error();
  BackupService::Options options;
  options.gatewayURL = gatewayURL;
  options.authenticationToken = authenticationToken;
  options.deviceID = deviceID;
  options.proxyClient = std::shared_ptr<proxy::ClientWithResponsesInterface>(std::move(*client));
  options.events = std::move(events);
  return std::make_shared<BackupService>(std::move(options));
}

void BackupService::UpdateAuthentication(const std::string& token) {
  std::lock_guard lock(authenticationMu);
  authenticationToken = token;
}

Result<void> BackupService::UpdateRequestWithAuthentication(const Context&, apiclient::HttpRequest& request) const {
  std::string token;
  {
    std::lock_guard lock(authenticationMu);
    token = authenticationToken;
  }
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
  if (decoded && decoded->Message) return *decoded->Message;
  return body;
}

std::optional<int64_t> BackupService::FolderCount(const std::string& folder) const {
  std::lock_guard lock(folderStatsMu);
  auto it = folderCounts.find(folder);
  return it == folderCounts.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

std::optional<int64_t> BackupService::FolderSize(const std::string& folder) const {
  std::lock_guard lock(folderStatsMu);
  auto it = folderSizes.find(folder);
  return it == folderSizes.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

void BackupService::SetFolderStats(const std::string& folder, int64_t count, int64_t size) {
  std::lock_guard lock(folderStatsMu);
  folderCounts[folder] = count;
  folderSizes[folder] = size;
}

void BackupService::RegisterSession(const std::string& folder, BackupSession session) {
  std::lock_guard lock(backupSessionsMu);
  backupSessions[folder] = std::move(session);
}

bool BackupService::HasSession(const std::string& folder) const {
  std::lock_guard lock(backupSessionsMu);
  return backupSessions.count(folder) > 0;
}

std::shared_ptr<PropertyMap> BackupService::SessionProperties(const std::string& folder) const {
  std::lock_guard lock(backupSessionsMu);
  auto it = backupSessions.find(folder);
  return it == backupSessions.end() ? nullptr : it->second.eventPropertyMap;
}

bool BackupService::HasClientChangeMark(const std::string& folder) const {
  std::lock_guard lock(clientBackupFoldersLastChangeMu);
  return clientBackupFoldersLastChangeTimeStamps.count(folder) > 0;
}

std::optional<std::chrono::steady_clock::time_point> BackupService::RemoteChangeMark(const std::string& folder) const {
  std::lock_guard lock(remoteBackupFoldersLastChangeMu);
  auto it = remoteBackupFoldersLastChangeTimeStamps.find(folder);
  if (it == remoteBackupFoldersLastChangeTimeStamps.end()) return std::nullopt;
  return it->second;
}

void BackupService::SetClientChangeMark(const std::string& folder, std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(clientBackupFoldersLastChangeMu);
  clientBackupFoldersLastChangeTimeStamps[folder] = when;
}

void BackupService::SetRemoteChangeMark(const std::string& folder, std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(remoteBackupFoldersLastChangeMu);
  remoteBackupFoldersLastChangeTimeStamps[folder] = when;
}

bool BackupService::IsCallingRemoteBackups() const {
  std::lock_guard lock(remoteBackupsMu);
  return isCallingRemoteBackups;
}

}  // namespace halvo
