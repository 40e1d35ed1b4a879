// One backup run of one folder, from its begin event to its end event: the
// preparation beside the scan, the scan, the server check, the transfer and
// the end handler. Everything it reads comes in its environment and its
// inputs; it writes the run's property map and progress, and hands what the
// rest of the service keeps (the scan's figures, the failed files) to its
// inputs' callbacks.
//
// Not thread-safe: one thread calls Run, then Finish (or lets the
// destructor finish).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/backup/run_environment.h"
#include "agent/backup/run_progress.h"
#include "agent/events/property_map.h"
#include "common/context.h"
#include "common/inventory.h"
#include "common/result.h"
#include "device/message_bus/client.h"
#include "records/backup_errors.h"

namespace halvo {

struct RunInputs {
  std::string folder;  // the folder's key: one trailing "/" removed
  std::string backupFolderPath;
  bool keepHistoryCopy = true;
  // The run's live state, read by events and the status listing.
  std::shared_ptr<PropertyMap> props;
  std::shared_ptr<RunProgress> progress;
  // Files of the folder's last scan, to size the inventories; 0 when none.
  int64_t lastCount = 0;
  // Told the folder's count and size once the sizes walk went through.
  std::function<void(int64_t count, int64_t size)> scanned;
  // Told the run's failed files just before the end handler.
  std::function<void(BackupErrors)> keepErrors;
};

class BackupRun {
 public:
  BackupRun(const RunEnvironment& env, RunInputs in);
  ~BackupRun();
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  // The begin event, the stages and the end handler, under `runCtx`; the
  // run's error.
  Result<void> Run(const Context& runCtx);
  // Joins the tasks the run started beside itself (the preparation, the
  // progress loop); call once `runCtx` is cancelled.
  void Finish();

 private:
  struct ScanResult {
    FileSizeMap sizes;
    std::optional<FileHashMap> hashes;  // absent when the sizes walk failed
    Result<void> err;
    // The folder's stored hash cache is this scan's.
    bool cacheCurrent = false;
  };

  // The stages after the begin event; `endCtx` becomes the context the end
  // handler runs in (the transfer's, which carries its statistics).
  Result<void> stages(const Context& runCtx, Context& endCtx);
  ScanResult scan(const Context& ctx);
  // Logs and publishes each entry of `names` not yet in `reported`, once.
  void reportNotUTF8(const Context& ctx, const std::map<std::string, bool>& names, std::set<std::string>& reported);
  Result<void> prepare(const Context& ctx, bool prepareOnly, proxy::FolderBackup request);
  // Borrows the sizes for the request and gives them back before it returns,
  // so a million-file inventory is never copied; the hashes it takes and
  // lets go once the request is made (nothing after the server check needs
  // them).
  Result<proxy::FolderBackup> serverCheck(const Context& ctx, FileSizeMap& fileSizes, FileHashMap fileHashes,
                                          proxy::FolderBackup request);
  void keepErrors();
  void endRun(const Context& ctx, Result<void>& runErr);
  // The run's one line in the log, and its figures in the map for the end
  // event.
  void reportEnd(const Result<void>& runErr);
  // Events go out from tasks of their own; a run never waits for them.
  void publish(const Context& ctx, const message_bus::EventType& type,
               std::map<std::string, std::string> extra = {}) const;

  const RunEnvironment& env_;
  const RunInputs in_;
  std::chrono::steady_clock::time_point startedAt_ = std::chrono::steady_clock::now();
  std::jthread prepareTask_;
  Result<void> prepareErr_;
  std::jthread progressTask_;
};

// Tells the device how the folder's run ended. A failure is logged and
// published as an error event of `ctx`'s run, and returned.
Result<void> SendCompletionReport(const Context& ctx, const RunEnvironment& env, const std::string& folder,
                                  bool success);

}  // namespace halvo
