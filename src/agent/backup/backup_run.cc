// The stages of one run in their order, and its end.
#include "agent/backup/backup_run.h"

#include <chrono>
#include <exception>
#include <functional>

#include "agent/backup/device_answer.h"
#include "agent/backup/hash_cache_store.h"
#include "agent/backup/transfer.h"
#include "agent/events/catalogue.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"
#include "common/release_memory.h"

namespace halvo {

namespace {

// What a step returns, or its exception as the step's error.
template <typename Step>
Result<void> Contained(Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error("internal error: unknown exception");
  }
}

}  // namespace

BackupRun::BackupRun(const RunEnvironment& env, RunInputs in) : env_(env), in_(std::move(in)) {}

BackupRun::~BackupRun() { Finish(); }

// The preparation may still be in flight when the run ends early; its call
// ends with the run's cancellation. The progress loop ends on the
// cancellation too: it only queues its events, so nothing holds it there.
void BackupRun::Finish() {
  if (prepareTask_.joinable()) prepareTask_.join();
  if (progressTask_.joinable()) progressTask_.join();
}

void BackupRun::publish(const Context& ctx, const message_bus::EventType& type,
                        std::map<std::string, std::string> extra) const {
  if (env_.events) env_.events->Publish(ctx, type, std::move(extra));
}

Result<void> BackupRun::Run(const Context& runCtx) {
  const RunSettings& settings = env_.settings;
  const std::string& folder = in_.folder;
  startedAt_ = std::chrono::steady_clock::now();
  Log().Info("started backup for folder %s...", folder);
  Log().Info("scan throttling: %d", settings.scanThrottling);
  Log().Info("transfer throttling: %d", settings.transferThrottling);

  PropertyMap& props = *in_.props;
  props.Store(PropertyTypeCID.Name, RandomString(4, false));
  props.Store(PropertyTypeBackupFolderPath.Name, in_.backupFolderPath);
  props.Store(PropertyTypeClientFolderPath.Name, folder);
  props.Store(PropertyTypeClientID.Name, settings.ClientID);
  props.Store(PropertyTypeClientName.Name, settings.ClientName);
  props.Store(PropertyTypeClientType.Name, settings.ClientType);
  props.Store(PropertyTypeInProgress.Name, std::string("true"));
  props.Store(PropertyTypeKeepHistoryCopy.Name, std::string(in_.keepHistoryCopy ? "true" : "false"));

  publish(runCtx, EventTypeRunBackupBegin);

  // Every way out of the stages, an exception included, reaches the end
  // handler: a run that ended by one still ends as a failed run.
  Context endCtx = runCtx;
  Result<void> runErr = Contained([&] { return stages(runCtx, endCtx); });
  if (auto kept = Contained([&] {
        keepErrors();
        return Ok();
      });
      !kept) {
    Log().Error("%s", kept.error().text());
  }
  if (auto ended = Contained([&] {
        endRun(endCtx, runErr);
        return Ok();
      });
      !ended) {
    Log().Error("%s", ended.error().text());
    runErr = ended.error();
  }
  return runErr;
}

Result<void> BackupRun::stages(const Context& runCtx, Context& endCtx) {
  const std::string& folder = in_.folder;
  proxy::FolderBackup request;
  request.ClientName = env_.settings.ClientName;
  request.ClientType = env_.settings.ClientType;
  request.ClientFolderPath = folder;
  request.BackupFolderPath = in_.backupFolderPath;
  request.KeepHistoryCopy = in_.keepHistoryCopy;

  prepareTask_ = std::jthread([this, runCtx, request] {
    platform::SetThreadName("run-prepare");
    prepareErr_ = Contained([&] { return prepare(runCtx, true, request); });
  });

  ScanResult scanned = scan(runCtx);
  // The hash cache the scan let go lies between the inventories in the
  // allocator's heap, whose pages stay resident until handed back: without
  // this the server check's body and answer come on top of them.
  ReleaseFreedMemory();
  Result<void> runErr;
  if (!scanned.err) {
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

  prepareTask_.join();
  if (!prepareErr_) return prepareErr_;

  auto answer = serverCheck(runCtx, scanned.sizes, std::move(*scanned.hashes), request);
  if (!answer) return answer.error();
  const auto& list = answer->ClientFolderFileTransferList;
  if (!list || list->empty()) {
    Log().Info(
        "empty file transfer list returned from remote service - no file needs to be transferred from client folder "
        "path %s",
        folder);
    return Ok();
  }

  auto loop = startEventLoop(runCtx, folder, in_.props, env_.events);
  endCtx = loop.ctx;
  progressTask_ = std::move(loop.task);
  // What the listed files were when they were hashed, from the cache this
  // scan left; each upload is checked against it.
  const std::string& configFolder = env_.settings.ConfigFolder;
  HashedIdentities hashedAs;
  if (scanned.cacheCurrent) hashedAs = CachedIdentities(configFolder, folder, *list);
  std::vector<std::string> changed;
  TransferInputs transferIn{folder,
                            &*answer,
                            &*list,
                            in_.props,
                            &scanned.sizes,
                            env_.events.get(),
                            env_.settings.DeviceHost,
                            env_.settings.transferThrottling,
                            in_.progress.get(),
                            &hashedAs,
                            &changed,
                            env_.deviceState};
  Result<void> sent = transfer(endCtx, transferIn);
  if (!configFolder.empty()) DistrustCachedHashes(configFolder, folder, changed);
  return sent;
}

void BackupRun::keepErrors() {
  if (!in_.keepErrors) return;
  BackupErrors kept;
  kept.ClientFolderPath = in_.folder;
  if (auto cid = in_.props->Load(PropertyTypeCID.Name)) kept.CID = PropertyText(*cid);
  kept.FinishedAt = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (in_.progress) {
    kept.Count = in_.progress->FailureCount();
    kept.Errors = in_.progress->Failures();
  }
  in_.keepErrors(std::move(kept));
}

void BackupRun::endRun(const Context& ctx, Result<void>& runErr) {
  in_.props->Store(PropertyTypeInProgress.Name, std::string("false"));
  if (!runErr) {
    const std::string text = runErr.error().text();
    Log().Error("%s", text);
    publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, text}});
    if (auto r = SendCompletionReport(ctx, env_, in_.folder, false); !r) {
      Log().Error("error sending last backup failed event: %s", r.error().text());
    }
  } else {
    runErr = SendCompletionReport(ctx, env_, in_.folder, true);
  }
  reportEnd(runErr);
  publish(ctx, EventTypeRunBackupEnd);
}

Result<void> SendCompletionReport(const Context& ctx, const RunEnvironment& env, const std::string& folder,
                                  bool success) {
  proxy::CompleteFolderBackupParams params;
  params.ClientFolderPath = folder;
  params.Success = success;
  auto answer =
      env.proxyClient->CompleteFolderBackupWithResponse(ctx, env.settings.ClientID, params, {env.authEditor});
  Result<void> result;
  if (!answer) {
    result = Errorf("error when trying to update folder backup status for folder %s at server side: %s", folder,
                    answer.error().text());
  } else if (answer->StatusCode() != 200) {
    result = Errorf("error response from updating folder backup status for folder %s at server side: %s - %s",
                    folder, answer->Status(), DeviceAnswerText(answer->Body));
  }
  if (!result) {
    Log().Error("failed to send last backup succeeded message to server side: %s", result.error().text());
    if (env.events) env.events->Publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, result.error().text()}});
  }
  return result;
}

}  // namespace halvo
