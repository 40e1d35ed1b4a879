#include "agent/backup/transfer.h"

#include <pthread.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "agent/backup/paths.h"
#include "agent/events/catalogue.h"
#include "agent/remote/engine_options.h"
#include "agent/remote/remote.h"
#include "agent/remote/stats_group.h"
#include "agent/runtime/settings.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/worker_pool.h"

namespace halvo {

void configureTransferEngine(const Context& ctx) {
  remote::EngineOptions options;
  options.logLevel = remote::kLogWarning;
  options.noCheckDest = true;
  options.ignoreSize = true;
  remote::SetGlobalOptions(options);
  remote::SetOptionsInContext(ctx, options);
}

EventLoop startEventLoop(const Context& ctx, const std::string& clientFolderPath,
                         const std::shared_ptr<PropertyMap>& eventProperties, std::shared_ptr<EventSink> events) {
  Context withStats = remote::WithStatsGroup(ctx, clientFolderPath);
  std::jthread task([withStats, eventProperties, events] {
    pthread_setname_np(pthread_self(), "run-progress");
    progressEventLoop(withStats, [&](int64_t, double speed) {
      eventProperties->Store(PropertyTypeSpeed.Name, Sprintf("%f", speed));
      if (events) events->PublishNow(withStats, EventTypeRunBackupProgress, {});
    });
  });
  return EventLoop{withStats, std::move(task)};
}

void progressEventLoop(const Context& ctx, const std::function<void(int64_t errors, double speed)>& callback) {
  while (ctx.SleepFor(std::chrono::seconds(1))) {
    auto group = remote::StatsGroupFromContext(ctx);
    if (!group) {
      Log().Error("no stats found in context");
      return;
    }
    auto stats = group->Snapshot();
    if (!stats) continue;
    callback(stats->errors, stats->speed);
  }
}

namespace {

// Collects the failures of the upload tasks in the order they happened.
class Failures {
 public:
  void Add(Error e) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(e));
  }
  Result<void> Combined() const {
    std::lock_guard lock(mu_);
    if (errors_.empty()) return Ok();
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) text += "\n";
      text += errors_[i].text();
    }
    return Error(text);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Error> errors_;
};

}  // namespace

Result<void> transfer(const Context& ctx, const TransferInputs& in) {
  if (in.backup == nullptr) return Error("backup is nil");
  if (!in.backup->TransferPort || in.backup->TransferPort->empty()) return Error("transfer port is nil or empty");
  if (in.fileTransferList == nullptr || in.fileTransferList->empty()) {
    Log().Info("empty file transfer list - no file needs to be transferred from client folder path %s", in.folderPath);
    return Ok();
  }
  const Settings& settings = AgentSettings();
  auto remote = remote::NewRemote(ctx, "webdav", "http://" + JoinHostPort(settings.DeviceHost, *in.backup->TransferPort));
  if (!remote) return remote.error();

  std::mutex transferRemainingCountMutex;
  int64_t transferRemainingCount = static_cast<int64_t>(in.fileTransferList->size());
  in.eventProperties->Store(PropertyTypeStage.Name, FolderBackupSessionStage::kTransfer);
  in.eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(transferRemainingCount));

  Failures failures;
  // The pool's tasks share one context that ends when the pool is done; a
  // failing task does not cancel the others.
  Context poolCtx = ctx.WithCancel();
  {
    WorkerPool pool(settings.transferThrottling, "run-upload");
    for (const auto& [relativePath, destination] : *in.fileTransferList) {
      if (ctx.Done()) break;
      auto task = [&, rel = std::string(relativePath), dst = std::string(destination)] {
        Result<void> r;
        if (in.scanned == nullptr || in.scanned->count(rel) == 0) {
          // The device names files by relative path; only files this run
          // scanned are ever opened, so a list entry cannot make the agent
          // read anything else ("../../.ssh/id_rsa", an absolute path).
          r = Error("not a scanned file of the folder");
        } else {
          std::string source = (std::filesystem::path(in.folderPath) / rel).string();
          r = remote->SyncFile(poolCtx, source, dst);
        }
        if (!r) {
          std::string message = Sprintf("failed to sync file %s to device: %s", rel, r.error().text());
          Log().Error("%s", message);
          if (in.events) in.events->Publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}});
          failures.Add(r.error());
          return;
        }
        std::lock_guard lock(transferRemainingCountMutex);
        --transferRemainingCount;
        in.eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(transferRemainingCount));
      };
      if (!pool.Submit(ctx, std::move(task))) break;
    }
    pool.Wait();
  }
  poolCtx.Cancel();
  return failures.Combined();
}

}  // namespace halvo
