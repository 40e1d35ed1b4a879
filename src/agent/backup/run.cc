// A backup run of one folder from its queueing to its end: admission into
// the session table, the run itself, and what the service keeps of it.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/backup/backup_service.h"
#include "agent/backup/paths.h"
#include "agent/events/catalogue.h"
#include "common/logger.h"
#include "common/release_memory.h"

namespace halvo {

namespace {

// How a queued run ended, for the caller that waits for it.
class RunOutcome {
 public:
  void Set(const Result<void>& result) {
    {
      std::lock_guard lock(mu_);
      result_ = result;
    }
    cv_.notify_all();
  }
  Result<void> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    // If the context ends first, the caller gets the context's error and the outcome is left for
    // nobody to read.
    if (!ctx.Wait(cv_, lock, [&] { return result_.has_value(); })) return ctx.Err();
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Result<void>> result_;
};

}  // namespace

Result<void> BackupService::StartBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                               const std::string& backupFolderPath, bool keepHistoryCopy,
                                               bool needRestart) {
  return runAndWait(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart, nullptr);
}

Result<void> BackupService::runAndWait(const Context& ctx, const std::string& clientFolderPath,
                                       const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart,
                                       std::function<void(const Context&)> beforeStart) {
  auto outcome = std::make_shared<RunOutcome>();
  QueueBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart,
                     {std::move(beforeStart), [outcome](const Result<void>& r) { outcome->Set(r); }});
  return outcome->Wait(ctx);
}

void BackupService::QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                       const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart,
                                       QueuedRunHooks hooks) {
  const std::string folder = FolderKey(clientFolderPath);
  RunQueue::Request run{backupFolderPath, keepHistoryCopy, needRestart, std::move(hooks.beforeStart),
                        std::move(hooks.done)};
  auto tell = [&run](const Result<void>& r) {
    if (run.done) run.done(r);
  };
  if (needRestart) {
    Log().Info(
        "NeedRestart is true - stopping any existing backup process for folder %s and will restart it later...",
        folder);
    // Also drops a run of the folder that still waits: this one replaces it.
    if (auto r = StopBackup(folder, true); !r) return tell(r);
    runQueue_->Add(ctx, folder, std::move(run), true);
    return;
  }
  Log().Info("NeedRestart is false - if any backup process for folder %s exists, then just do nothing and return.",
             folder);
  if (sessions_.Has(folder)) {
    Log().Info("backup already in progress for folder %s", folder);
    return tell(Ok());
  }
  if (!runQueue_->Add(ctx, folder, std::move(run), false)) {
    Log().Info("a backup of folder %s already waits to start", folder);
  }
}

Result<void> BackupService::runQueued(const Context& ctx, const std::string& folder, RunQueue::Request& run) {
  // The hook runs before the check for cancellation, so a stop that arrives during the hook is
  // noticed as well.
  if (run.beforeStart) run.beforeStart(ctx);
  // Stopped while it was being started: it never begins.
  if (ctx.Done()) return Ok();
  return runBackup(ctx, folder, run.backupFolderPath, run.keepHistoryCopy, run.needRestart);
}

Result<void> BackupService::runBackup(const Context& ctx, const std::string& folder,
                                      const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart) {
  // Every run writes into the map its trigger attached; a caller that
  // attached none still gets one of its own.
  Context base = PropertyMapFromContext(ctx) ? ctx : WithProperties(ctx, {});
  Context runCtx = base.WithCancel();
  std::shared_ptr<PropertyMap> props = PropertyMapFromContext(runCtx);
  const uint64_t runID = sessions_.NextRunID();
  auto progress = std::make_shared<RunProgress>();
  BackupSession session{[runCtx] { runCtx.Cancel(); }, props, runID, progress};

  // The session's check and registration happen under one hold of its lock.
  // A restart stopped the folder's run when it was queued; a run registered
  // since then gives way to it.
  if (needRestart) {
    if (std::function<void()> displacedCancel = sessions_.Replace(folder, session)) displacedCancel();
  } else if (!sessions_.Admit(folder, session)) {
    Log().Info("backup already in progress for folder %s", folder);
    return Ok();
  }

  RunInputs in;
  in.folder = folder;
  in.backupFolderPath = backupFolderPath;
  in.keepHistoryCopy = keepHistoryCopy;
  in.props = props;
  in.progress = progress;
  in.lastCount = listing_.FolderCount(folder).value_or(0);
  in.scanned = [this, folder](int64_t count, int64_t size) { listing_.RecordScan(folder, count, size); };
  in.keepErrors = [this](BackupErrors errors) { listing_.KeepRunErrors(std::move(errors)); };

  // Every way out passes the end handler, then the removal of the session
  // entry, then the cancellation of the run's context, in this order.
  listing_.RunStarted(folder);
  BackupRun run(env_, std::move(in));
  Result<void> runErr = run.Run(runCtx);
  // A run stopped from outside (a pause, a removal, a restart, the agent's
  // end) did not fail: only one that ended by itself counts.
  const bool stopped = runCtx.Done();
  sessions_.Remove(folder, runID);
  runCtx.Cancel();
  run.Finish();
  if (!stopped) {
    // After the session's removal: keeping the outcome saves the agent's
    // state, which must not hold the run listed as under way.
    auto cid = props->Load(PropertyTypeCID.Name);
    listing_.RunEnded(folder, cid ? PropertyText(*cid) : "", runErr);
    triggers_.RunEnded(folder, runErr);
  }
  // The run's inventories and answers are gone by now, but the allocator
  // keeps their pages in the arenas of the threads that made them.
  ReleaseFreedMemory();
  return runErr;
}

}  // namespace halvo
