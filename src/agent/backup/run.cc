// One backup run of one folder, from its queueing to the end event.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/backup/backup_service.h"
#include "agent/backup/paths.h"
#include "agent/backup/transfer.h"
#include "agent/events/catalogue.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"
#include "common/release_memory.h"

namespace halvo {

// The tasks a run starts beside itself, ended after the run's context is
// cancelled. The preparation may still be in flight when the run ends early;
// its call ends with the cancellation. The progress loop ends on the
// cancellation too: it only queues its events, so nothing holds it there.
// Both are joined, so nothing of the run outlives it.
struct RunTasks {
  std::jthread prepare;
  // Written by the prepare thread, so it may be read only after that thread is joined.
  Result<void> prepareErr;
  std::jthread progress;

  // Call it after the run's context is cancelled, or the joins may wait for work that nobody has
  // told to stop. Either thread may be unjoinable here: runAdmitted joins prepare itself on the
  // full path, and progress starts only when there is something to transfer.
  void Finish() {
    if (prepare.joinable()) prepare.join();
    if (progress.joinable()) progress.join();
  }
};

// False when the folder already has a session, which then stays as it is.
bool BackupService::admit(const std::string& folder, BackupSession session) {
  return backupSessions.With([&](auto& sessions) { return sessions.emplace(folder, std::move(session)).second; });
}

void BackupService::removeSession(const std::string& folder, uint64_t runID) {
  backupSessions.With([&](auto& sessions) {
    auto it = sessions.find(folder);
    // A restart may have put its own session in this entry. If run 8 displaced run 7, the end of
    // run 7 finds ID 8 here and must leave it, or run 8 could no longer be found or stopped
    // through the table.
    if (it != sessions.end() && it->second.runID == runID) sessions.erase(it);
  });
}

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
  // Shared with the done hook, because the hook may still fire after this caller has stopped
  // waiting and returned.
  auto outcome = std::make_shared<RunOutcome>();
  QueueBackupAndSync(ctx, clientFolderPath, backupFolderPath, keepHistoryCopy, needRestart,
                     {nullptr, [outcome](const Result<void>& r) { outcome->Set(r); }});
  return outcome->Wait(ctx);
}

void BackupService::QueueBackupAndSync(const Context& ctx, const std::string& clientFolderPath,
                                       const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart,
                                       QueuedRunHooks hooks) {
  const std::string folder = TrimOneTrailingSlash(clientFolderPath);
  RunQueue::Request run{backupFolderPath, keepHistoryCopy, needRestart, std::move(hooks.beforeStart),
                        std::move(hooks.done)};
  // The hooks now live in the request, so this works only until the request is moved into the
  // queue; the calls below all come before that.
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
  // An early answer only: a run may register between this check and the start of the queued one,
  // so runBackup decides again under the lock. A folder that is already being backed up counts as
  // success.
  if (backupSessions.With([&](const auto& sessions) { return sessions.count(folder) > 0; })) {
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

// Registers the run's session, announces the run, lets runAdmitted do the work and then takes
// everything down again. The returned result is the one endRun leaves, which may differ from what
// runAdmitted returned.
Result<void> BackupService::runBackup(const Context& ctx, const std::string& folder,
                                      const std::string& backupFolderPath, bool keepHistoryCopy, bool needRestart) {
  const RunSettings& settings = settings_;

  // Every run writes into the map its trigger attached; a caller that
  // attached none still gets one of its own.
  Context base = PropertyMapFromContext(ctx) ? ctx : WithProperties(ctx, {});
  Context runCtx = base.WithCancel();
  std::shared_ptr<PropertyMap> props = PropertyMapFromContext(runCtx);
  // Tells this run from a later one of the same folder when its session is removed.
  const uint64_t runID = nextRunID_++;
  auto progress = std::make_shared<RunProgress>();
  // The cancel function holds its own copy of the context, so others can call it through the
  // session table while this method is busy.
  BackupSession session{[runCtx] { runCtx.Cancel(); }, props, runID, progress};

  // The session's check and registration happen under one hold of its lock.
  // A restart stopped the folder's run when it was queued; a run registered
  // since then gives way to it.
  if (needRestart) {
    std::function<void()> displacedCancel = backupSessions.With([&](auto& sessions) {
      std::function<void()> displaced;
      auto [it, inserted] = sessions.try_emplace(folder, session);
      if (!inserted) {
        // Saved before the next line overwrites the session that holds it.
        displaced = it->second.cancel;
        it->second = session;
      }
      return displaced;
    });
    // Called after the lock on the sessions is released, so the table is not held while the
    // cancellation takes effect. The displaced run then ends by itself, and its removeSession
    // spares the new entry.
    if (displacedCancel) displacedCancel();
  } else if (!admit(folder, session)) {
    Log().Info("backup already in progress for folder %s", folder);
    // Left before the begin event, so a refused run publishes neither a begin nor an end.
    return Ok();
  }

  Log().Info("started backup for folder %s...", folder);
  Log().Info("scan throttling: %d", settings.scanThrottling);
  Log().Info("transfer throttling: %d", settings.transferThrottling);

  // The map is filled before the begin event is published, so these values are already there for
  // whoever reads it then.
  props->Store(PropertyTypeCID.Name, RandomString(4, false));
  props->Store(PropertyTypeBackupFolderPath.Name, backupFolderPath);
  props->Store(PropertyTypeClientFolderPath.Name, folder);
  props->Store(PropertyTypeClientID.Name, settings.ClientID);
  props->Store(PropertyTypeClientName.Name, settings.ClientName);
  props->Store(PropertyTypeClientType.Name, settings.ClientType);
  props->Store(PropertyTypeInProgress.Name, std::string("true"));
  props->Store(PropertyTypeKeepHistoryCopy.Name, std::string(keepHistoryCopy ? "true" : "false"));

  publish(runCtx, EventTypeRunBackupBegin);

  // Every way out passes the end handler, then the removal of the session
  // entry, then the cancellation of the run's context, in this order.
  RunTasks tasks;
  // Starts as the run's context and is replaced by the event loop's once runAdmitted gets as far
  // as the transfer, so the closing events go out on whichever was in use last.
  Context endCtx = runCtx;
  Result<void> runErr =
      runAdmitted(runCtx, folder, backupFolderPath, keepHistoryCopy, props, endCtx, tasks, *progress);
  // Recorded ahead of the end event, so a listener that asks for the errors on that event gets
  // those of this run and not the previous one's.
  keepRunErrors(folder, props, *progress);
  endRun(endCtx, folder, props, runErr);
  removeSession(folder, runID);
  // Must precede Finish, which would otherwise wait for a preparation or progress loop that is
  // still going.
  runCtx.Cancel();
  tasks.Finish();
  // The run's inventories and answers are gone by now, but the allocator
  // keeps their pages in the arenas of the threads that made them.
  ReleaseFreedMemory();
  return runErr;
}

Result<void> BackupService::runAdmitted(const Context& runCtx, const std::string& folder,
                                        const std::string& backupFolderPath, bool keepHistoryCopy,
                                        const std::shared_ptr<PropertyMap>& props, Context& endCtx,
                                        RunTasks& tasks, RunProgress& progress) {
  proxy::FolderBackup request;
  request.ClientName = settings_.ClientName;
  request.ClientType = settings_.ClientType;
  request.ClientFolderPath = folder;
  request.BackupFolderPath = backupFolderPath;
  request.KeepHistoryCopy = keepHistoryCopy;

  // The request is copied because this method may return before the thread ends. The tasks are
  // taken by reference, which holds because they belong to runBackup and it joins the thread
  // before they go.
  tasks.prepare = std::jthread([this, runCtx, request, &tasks] {
    platform::SetThreadName("run-prepare");
    tasks.prepareErr = prepare(runCtx, true, request);
  });

  ScanResult scanned = scan(runCtx, folder, props);
  Result<void> runErr;
  if (!scanned.err) {
    // Without any hashes there is nothing to compare, so the run ends here. With some, the error
    // is published and the run goes on with the files that were scanned.
    if (!scanned.hashes) {
      return Errorf("failed to get file sizes or hashes for folder %s: %s", folder, scanned.err.error().text());
    }
    std::string message =
        Sprintf("failed to get some of the file sizes for folder %s: %s", folder, scanned.err.error().text());
    Log().Error("%s", message);
    publish(runCtx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}});
    runErr = scanned.err;
  }
  if (scanned.sizes.empty()) {
    Log().Info("zero file size returned - no file needs to be transferred from client folder path %s", folder);
    return runErr;
  }
  if (scanned.hashes->empty()) {
    Log().Info("zero file hash returned - no file needs to be transferred from client folder path %s", folder);
    return runErr;
  }

  // The preparation ran beside the scan to save time, but the server check needs it finished, and
  // its result is readable only after the join.
  tasks.prepare.join();
  if (!tasks.prepareErr) return tasks.prepareErr;

  // The hashes are given away here and must not be used afterwards; the sizes stay, since the
  // transfer needs them too.
  auto answer = serverCheck(runCtx, scanned.sizes, std::move(*scanned.hashes), props, request);
  if (!answer) return answer.error();
  const auto& list = answer->ClientFolderFileTransferList;
  if (!list || list->empty()) {
    Log().Info(
        "empty file transfer list returned from remote service - no file needs to be transferred from client folder "
        "path %s",
        folder);
    return Ok();
  }

  auto loop = startEventLoop(runCtx, folder, props, events_);
  endCtx = loop.ctx;
  // Handed over so that Finish joins the loop even when the transfer fails.
  tasks.progress = std::move(loop.task);
  // These inputs point into locals of this method, the answer and the sizes among them, so they
  // are good only until transfer returns.
  TransferInputs in{folder, &*answer, &*list, props, &scanned.sizes, events_.get(), settings_.DeviceHost,
                    settings_.transferThrottling, &progress};
  return transfer(endCtx, in);
}

void BackupService::keepRunErrors(const std::string& folder, const std::shared_ptr<PropertyMap>& props,
                                  const RunProgress& progress) {
  BackupErrors kept;
  kept.ClientFolderPath = folder;
  if (auto cid = props->Load(PropertyTypeCID.Name)) kept.CID = PropertyText(*cid);
  kept.FinishedAt = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // May be larger than the number of errors listed next, because RunProgress stops keeping details
  // at its limit but goes on counting.
  kept.Count = progress.FailureCount();
  kept.Errors = progress.Failures();
  // Replaces the folder's earlier record even when this run had no failures, so old errors do not
  // linger after a good run.
  lastRunErrors.With([&](auto& table) { table.insert_or_assign(folder, std::move(kept)); });
}

BackupErrors BackupService::LastRunErrors(const std::string& clientFolderPath) const {
  const std::string folder = TrimOneTrailingSlash(clientFolderPath);
  BackupErrors out = lastRunErrors.With([&](const auto& table) {
    auto it = table.find(folder);
    return it == table.end() ? BackupErrors{} : it->second;
  });
  // The lookup uses the trimmed path but the answer carries the caller's spelling: asking for
  // /data/ finds the record of /data and returns it under /data/. A folder without a record gets
  // an empty one.
  out.ClientFolderPath = clientFolderPath;
  return out;
}

// Reports the outcome to the device and publishes the closing events. A failed run keeps its own
// error even if the report fails too, while a successful run takes on the report's result and so
// can still turn into a failure.
void BackupService::endRun(const Context& ctx, const std::string& folder, const std::shared_ptr<PropertyMap>& props,
                           Result<void>& runErr) {
  // Set before anything is published, so the closing events find the run no longer in progress.
  props->Store(PropertyTypeInProgress.Name, std::string("false"));
  if (!runErr) {
    const std::string text = runErr.error().text();
    Log().Error("%s", text);
    publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, text}});
    if (auto r = SendLastBackupSucceeded(ctx, folder, false); !r) {
      Log().Error("error sending last backup failed event: %s", r.error().text());
    }
  } else {
    runErr = SendLastBackupSucceeded(ctx, folder, true);
  }
  publish(ctx, EventTypeRunBackupEnd);
}

// The success flag is the outcome being reported; the returned result only says whether the report
// got through.
Result<void> BackupService::SendLastBackupSucceeded(const Context& ctx, const std::string& folderPath, bool success) {
  proxy::CompleteFolderBackupParams params;
  params.ClientFolderPath = folderPath;
  params.Success = success;
  auto answer = proxyClient->CompleteFolderBackupWithResponse(ctx, settings_.ClientID, params, {AuthEditor()});
  Result<void> result;
  if (!answer) {
    result = Errorf("error when trying to update folder backup status for folder %s at server side: %s", folderPath,
                    answer.error().text());
  } else if (answer->StatusCode() != 200) {
    result = Errorf("error response from updating folder backup status for folder %s at server side: %s - %s",
                    folderPath, answer->Status(), DeviceAnswerText(answer->Body));
  }
  if (!result) {
    Log().Error("failed to send last backup succeeded message to server side: %s", result.error().text());
    // Comes on top of the error event endRun publishes for a failed run, so such a run can produce
    // two.
    publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, result.error().text()}});
  }
  return result;
}

}  // namespace halvo
