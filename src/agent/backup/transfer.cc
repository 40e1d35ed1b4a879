#include "agent/backup/transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/backup/paths.h"
#include "agent/events/catalogue.h"
#include "agent/remote/remote.h"
#include "agent/remote/stats_group.h"
#include "agent/remote/transfer_port.h"
#include "common/bounded_text.h"
#include "common/format.h"
#include "common/guarded.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

EventLoop startEventLoop(const Context& ctx, const std::string& clientFolderPath,
                         const std::shared_ptr<PropertyMap>& eventProperties, std::shared_ptr<EventSink> events) {
  Context withStats = remote::WithStatsGroup(ctx, clientFolderPath);
  std::jthread task([withStats, eventProperties, events, folder = clientFolderPath] {
    platform::SetThreadName("run-progress");
    try {
      progressEventLoop(withStats, [&](int64_t, double speed) {
        eventProperties->Store(PropertyTypeSpeed.Name, Sprintf("%f", speed));
        if (events) events->PublishNow(withStats, EventTypeRunBackupProgress, {});
      });
    } catch (const std::exception& e) {
      // Progress events stop; the run goes on and ends as it would.
      Log().Error("progress events of folder %s stopped: %s", folder, e.what());
    }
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

// The file as it is now, not following a link in its place; nothing when
// there is none.
struct PathNow {
  FileIdentity identity;
  bool regular = false;
};
std::optional<PathNow> StatNow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return PathNow{FileIdentity::Of(st), S_ISREG(st.st_mode)};
}

// Uploads one listed file, and fails it when it is not, from before the
// upload to after it, the file that was hashed. Where the identity at the
// hash is not known (the file's hashing failed), the file as the upload
// began stands in. Whatever is no regular file now is left to the upload,
// whose error says what it is.
Result<void> UploadUnchanged(const Context& ctx, const remote::Remote& remote, const TransferInputs& in,
                             const std::string& rel, const std::string& dst, bool& changed,
                             const std::function<void(int64_t)>& onSent) {
  const std::string path = FileOfFolder(in.folderPath, rel);
  std::optional<FileIdentity> expected;
  if (in.hashedAs != nullptr) {
    if (const FileIdentity* hashed = in.hashedAs->Find(rel)) expected = *hashed;
  }
  const std::optional<PathNow> before = StatNow(path);
  if (expected && before && before->regular && before->identity != *expected) {
    changed = true;
    return Error(path + ": " + kChangedWhileSent);
  }
  if (!expected && before) expected = before->identity;
  if (auto r = remote.SyncFile(ctx, path, dst, onSent); !r) return r;
  const std::optional<PathNow> after = StatNow(path);
  if (expected && after && after->identity == *expected) return Ok();
  changed = true;
  return Error(path + ": " + kChangedWhileSent);
}

// The scan's sizes of the listed files; entries the scan does not know are
// never uploaded, so they count for nothing.
int64_t listedBytes(const TransferInputs& in) {
  int64_t total = 0;
  if (in.scanned == nullptr) return total;
  for (const auto& [rel, dst] : *in.fileTransferList) {
    if (in.scanned->contains(rel)) total += in.scanned->at(rel);
  }
  return total;
}

}  // namespace

Result<void> transfer(const Context& ctx, const TransferInputs& in) {
  if (in.backup == nullptr) return Error("backup is nil");
  if (!in.backup->TransferPort || in.backup->TransferPort->empty()) return Error("transfer port is nil or empty");
  if (in.fileTransferList == nullptr || in.fileTransferList->empty()) {
    Log().Info("empty file transfer list - no file needs to be transferred from client folder path %s", in.folderPath);
    return Ok();
  }
  // The device's text goes into no URL: only the number it names does.
  auto port = remote::ParseTransferPort(*in.backup->TransferPort);
  if (!port) return port.error();
  auto remote = remote::NewRemote(ctx, "webdav", "http://" + JoinHostPort(in.deviceHost, std::to_string(*port)));
  if (!remote) return remote.error();

  in.eventProperties->Store(PropertyTypeStage.Name, FolderBackupSessionStage::kTransfer);
  in.eventProperties->Store(PropertyTypeRemainingCount.Name, std::to_string(in.fileTransferList->size()));
  if (in.progress) {
    in.progress->StartTransfer(listedBytes(in), static_cast<int64_t>(in.fileTransferList->size()));
  }

  Failures failures;
  Guarded<std::vector<std::string>> changedFiles;
  // The uploads share one context that ends when they are all done; a
  // failing upload does not cancel the others.
  Context poolCtx = ctx.WithCancel();
  auto upload = [&](const std::string& rel, const std::string& dst) {
    const int64_t fileBytes = in.scanned != nullptr && in.scanned->count(rel) ? in.scanned->at(rel) : 0;
    int64_t sentOfFile = 0;    // counted in the progress
    int64_t lastPosition = 0;  // of the PUT under way
    auto onPosition = [&](int64_t position) {
      if (!in.progress) return;
      // A PUT made again (a missing parent, a retry) starts from the
      // file's first byte: what the one before sent did not arrive.
      if (position < lastPosition) {
        in.progress->Unsent(sentOfFile);
        sentOfFile = 0;
      }
      lastPosition = position;
      const int64_t reached = std::min(position, fileBytes);
      if (reached <= sentOfFile) return;
      in.progress->Uploaded(reached - sentOfFile);
      sentOfFile = reached;
    };
    Result<void> r;
    if (in.scanned == nullptr || in.scanned->count(rel) == 0) {
      // The device names files by relative path; only files this run
      // scanned are ever opened, so a list entry cannot make the agent
      // read anything else ("../../.ssh/id_rsa", an absolute path).
      r = Error("not a scanned file of the folder");
    } else if (auto direct = NoLinkOnTheWay(in.folderPath, rel); !direct) {
      r = direct.error();
    } else {
      bool changed = false;
      r = UploadUnchanged(poolCtx, *remote, in, rel, dst, changed, onPosition);
      if (changed) changedFiles.With([&](auto& files) { files.push_back(rel); });
    }
    if (in.device) {
      // Only a connection that failed says the device is gone; a refused
      // file is the device answering.
      if (r) in.device->Answered();
      else if (r.error().Is(Error::Kind::kUnreachable)) in.device->Failed(r.error().text());
    }
    if (!r) {
      std::string message = Sprintf("failed to sync file %s to device: %s", BoundedText(rel), r.error().text());
      Log().Error("%s", message);
      if (in.events) in.events->Publish(ctx, EventTypeRunBackupError, {{PropertyTypeMessage.Name, message}});
      if (in.progress) {
        in.progress->Unsent(sentOfFile);
        in.progress->AddFailure(rel, r.error().text());
      }
      failures.Add(r.error());
      return;
    }
    in.eventProperties->Decrement(PropertyTypeRemainingCount.Name);
    // A file that grew or shrank since the scan: the rest of its scanned size.
    if (in.progress) {
      if (fileBytes > sentOfFile) in.progress->Uploaded(fileBytes - sentOfFile);
      in.progress->FileSent(fileBytes);
    }
  };

  // Each upload worker takes the next entry of the list when it is free, so
  // at most transferThrottling uploads run at once and no entry is taken
  // before a worker is free for it. Handing every entry from a submitting
  // thread to a worker instead costs two thread wake-ups per file, as much
  // as uploading a small file to a device on the local network.
  std::mutex nextMu;
  auto next = in.fileTransferList->begin();
  auto take = [&](std::string& rel, std::string& dst) {
    std::lock_guard lock(nextMu);
    if (next == in.fileTransferList->end() || ctx.Done()) return false;
    auto [relativePath, destination] = *next++;
    rel.assign(relativePath);
    dst.assign(destination);
    return true;
  };
  const size_t workerCount =
      std::min(static_cast<size_t>(std::max(in.transferThrottling, 1)), in.fileTransferList->size());
  auto work = [&] {
    std::string rel, dst;
    while (take(rel, dst)) {
      try {
        upload(rel, dst);
      } catch (const std::exception& e) {
        failures.Add(Error(Sprintf("failed to sync file %s to device: %s", BoundedText(rel), e.what())));
        if (in.progress) in.progress->AddFailure(rel, e.what());
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < workerCount; ++i) {
      try {
        workers.emplace_back([&] {
          platform::SetThreadName("run-upload");
          work();
        });
      } catch (const std::system_error&) {
        break;  // out of threads: the workers there are carry on
      }
    }
    if (workers.empty()) work();
  }  // joins the workers
  poolCtx.Cancel();
  if (in.progress) in.progress->EndTransfer();
  if (in.changedWhileSent) *in.changedWhileSent = changedFiles.With([](auto& files) { return std::move(files); });
  return failures.Combined();
}

}  // namespace halvo
