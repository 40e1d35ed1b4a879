/*
 * Admits verify and restore requests, runs each on its own thread and answers polls about it.
 * StartVerify and StartRestore pack the work into a callable; start admits it under the table's
 * lock, then launches the thread outside that lock. The thread hands the job's context and report
 * to the work and calls Finish, after which the job no longer counts as running. Get, Stop and
 * LastVerify take a shared pointer out of the table and snapshot the report once the lock is
 * released, so a job pruned meanwhile stays readable to them.
 */
#include "agent/copy/copy_jobs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/backup/paths.h"
#include "agent/copy/last_scan.h"
#include "agent/copy/restore.h"
#include "agent/copy/verify.h"
#include "agent/remote/webdav_ports.h"
#include "agent/remote/webdav_reader.h"
#include "common/clean_path.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo::copy {

struct CopyJobs::Job {
  std::string id;
  std::string folder;
  std::string kind;
  Context ctx = Context::Background();
  std::shared_ptr<JobReport> report;
  std::jthread thread;  // last: joined before the rest goes
};

CopyJobs::CopyJobs(CopyJobsOptions options) : options_(std::move(options)), lifetime_(Context::Background().WithCancel()) {}

CopyJobs::~CopyJobs() {
  // Cancelled before the joins below, which wait for each job's work to return. The work reads
  // options_ through its captured this, so no thread may outlive this destructor.
  lifetime_.Cancel();
  std::map<std::string, std::shared_ptr<Job>> jobs = table_.With([](Table& t) { return std::move(t.jobs); });
  jobs.clear();  // joins every thread, outside the lock
}

namespace {

// The folder's relative path below the target, when the folder lies
// strictly inside it (links resolved as far as both exist).
std::string FolderBelowTarget(const std::string& folder, const std::string& target) {
  std::error_code ec;
  auto realFolder = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return "";
  auto realTarget = std::filesystem::weakly_canonical(target, ec);
  if (ec) return "";
  std::string f = CleanPath(realFolder.string());
  std::string t = CleanPath(realTarget.string());
  // The root already ends in its slash, so the prefix test below would miss /home inside it.
  if (t == "/") return f == "/" ? "" : f.substr(1);
  // The slash after the prefix is checked too: for target /home/user, folder /home/user/docs gives
  // docs, but /home/user2/docs gives nothing.
  if (f.size() > t.size() + 1 && f.compare(0, t.size(), t) == 0 && f[t.size()] == '/') return f.substr(t.size() + 1);
  return "";
}

}  // namespace

Result<CopyJob> CopyJobs::StartVerify(const std::string& clientFolderPath, bool full) {
  const std::string folder = FolderKey(clientFolderPath);
  CopyJob record;
  record.Kind = "verify";
  record.ClientFolderPath = clientFolderPath;
  record.Full = full;
  auto work = [this, folder, full](const Context& ctx, JobReport& report) -> Result<void> {
    auto port = remote::KnownWebDavPort(*options_.state, options_.deviceID);
    if (!port) return port.error();
    HashCache lastScan;
    // A verify compares against the last scan, so a failed load ends the job here, whereas a
    // restore goes on without it.
    if (auto loaded = LoadLastScan(options_.configFolder, folder, lastScan); !loaded) return loaded;
    auto devicePath = options_.devicePath(ctx, folder);
    if (!devicePath) return devicePath.error();
    report.SetDevicePath(*devicePath);
    VerifyInputs in{{remote::ServerURL(options_.deviceHost, *port), *devicePath}, &lastScan, full, options_.readers};
    return VerifyCopy(ctx, in, report);
  };
  return start(folder, std::move(record), work);
}

Result<CopyJob> CopyJobs::StartRestore(const RestoreRequest& request) {
  const std::string folder = FolderKey(request.ClientFolderPath);
  auto sub = RestoreSubPath(request.Path.value_or(""));
  if (!sub) return sub.error();
  if (auto checked = CheckRestoreTarget(folder, request.Target, request.Overwrite); !checked) return checked.error();
  CopyJob record;
  record.Kind = "restore";
  record.ClientFolderPath = request.ClientFolderPath;
  record.Target = CleanPath(request.Target);
  if (!sub->empty()) record.Path = request.Path;
  record.Overwrite = request.Overwrite;
  RestoreInputs in;
  in.subPath = std::move(*sub);
  in.target = *record.Target;
  in.folderInsideTarget = FolderBelowTarget(folder, in.target);
  in.readers = options_.readers;
  // Mutable because the device copy and the scan are filled in on the job's thread. The scan
  // pointer refers to a local of this call, so it holds only until RestoreCopy returns.
  auto work = [this, folder, in](const Context& ctx, JobReport& report) mutable -> Result<void> {
    auto port = remote::KnownWebDavPort(*options_.state, options_.deviceID);
    if (!port) return port.error();
    // Without a last scan the files come back unchecked, with the
    // device's times.
    HashCache lastScan;
    // Cleared so that entries left by a load that failed halfway cannot pass for what was sent.
    if (auto loaded = LoadLastScan(options_.configFolder, folder, lastScan); !loaded) lastScan.Clear();
    auto devicePath = options_.devicePath(ctx, folder);
    if (!devicePath) return devicePath.error();
    report.SetDevicePath(*devicePath);
    in.copy = DeviceCopy{remote::ServerURL(options_.deviceHost, *port), *devicePath};
    in.lastScan = &lastScan;
    return RestoreCopy(ctx, in, report);
  };
  return start(folder, std::move(record), work);
}

Result<CopyJob> CopyJobs::start(const std::string& folder, CopyJob record,
                                std::function<Result<void>(const Context&, JobReport&)> work) {
  if (options_.configured && !options_.configured(record.ClientFolderPath)) {
    return Error("no backup found for client folder path " + record.ClientFolderPath, Error::Kind::kNotFound);
  }
  // Said at once rather than as the job's failure: nothing can be read yet.
  if (auto port = remote::KnownWebDavPort(*options_.state, options_.deviceID); !port) return port.error();

  auto job = std::make_shared<Job>();
  job->folder = folder;
  job->kind = record.Kind;
  job->ctx = lifetime_.WithCancel();
  std::vector<std::shared_ptr<Job>> pruned;
  // The checks, the id and the insertion share one lock, so two simultaneous requests for a folder
  // cannot both find it free. The report is set before the insertion: every job found in the table
  // has one.
  Result<void> admitted = table_.With([&](Table& t) -> Result<void> {
    int running = 0;
    for (const auto& [id, other] : t.jobs) {
      if (!other->report->Running()) continue;
      if (other->folder == folder) {
        return Error("a " + other->kind + " of folder " + folder + " is already running (job " + id + ")",
                     Error::Kind::kBusy);
      }
      ++running;
    }
    // With maxJobs 4, a fourth job is let in and a fifth refused. The loop has finished by now, so
    // a busy folder is reported ahead of a full table.
    if (running >= options_.maxJobs) {
      return Error("too many verify and restore jobs are running (" + std::to_string(running) + ")", Error::Kind::kBusy);
    }
    job->id = record.Kind + "-" + std::to_string(t.nextID++);
    record.ID = job->id;
    job->report = std::make_shared<JobReport>(record);
    t.jobs.emplace(job->id, job);
    // Set before prune runs, since prune spares the job named here: the folder's previous verify
    // loses that protection now.
    if (record.Kind == "verify") t.lastVerify[folder] = job->id;
    pruned = prune(t);
    return Ok();
  });
  // Destroying a job joins its thread, which may still be logging after Finish, so this waits
  // until the table is unlocked.
  pruned.clear();
  if (!admitted) return admitted.error();

  CopyJob first = job->report->Snapshot();
  // The thread gets a plain pointer: with a shared one it could become the job's last owner and
  // have to join itself. The pointer stays valid because the job's destructor joins the thread
  // before the other fields go.
  Job* raw = job.get();
  try {
    raw->thread = std::jthread([raw, work = std::move(work)] {
      platform::SetThreadName(raw->kind == "verify" ? "copy-verify" : "copy-restore");
      Result<void> outcome;
      try {
        outcome = work(raw->ctx, *raw->report);
      } catch (const std::exception& e) {
        outcome = Error(std::string("unexpected: ") + e.what());
      }
      // Read after the work has returned: a cancelled job counts as stopped whatever its outcome,
      // and an error caused by the cancel is not logged as a failure.
      bool stopped = raw->ctx.Done();
      raw->report->Finish(outcome, stopped);
      CopyJob ended = raw->report->Snapshot();
      if (!outcome && !stopped) {
        Log().Error("%s of folder %s failed: %s", raw->kind, raw->folder, outcome.error().text());
      } else {
        Log().Info("%s of folder %s ended: %s, %d differences", raw->kind, raw->folder, ended.State,
                   ended.DifferenceCount);
      }
    });
  } catch (const std::system_error& e) {
    // The job is already in the table, and without Finish it would count as running and keep its
    // folder busy. The caller gets a failed record, not an error.
    raw->report->Finish(Error(std::string("cannot start a thread: ") + e.what()), false);
    return raw->report->Snapshot();
  }
  return first;
}

std::vector<std::shared_ptr<CopyJobs::Job>> CopyJobs::prune(Table& t) {
  std::vector<std::shared_ptr<Job>> out;
  size_t finished = 0;
  for (const auto& [id, job] : t.jobs) finished += job->report->Running() ? 0 : 1;
  // The oldest finished go first.
  std::vector<std::pair<int64_t, std::string>> candidates;
  for (const auto& [id, job] : t.jobs) {
    if (job->report->Running()) continue;
    auto last = t.lastVerify.find(job->folder);
    if (last != t.lastVerify.end() && last->second == id) continue;
    candidates.emplace_back(job->report->StartedAt(), id);
  }
  // Ordered by start second, then by id as text. With keptFinished 32 and 34 finished jobs, the
  // two earliest candidates leave the table.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [started, id] : candidates) {
    if (finished <= options_.keptFinished) break;
    out.push_back(std::move(t.jobs[id]));
    t.jobs.erase(id);
    --finished;
  }
  return out;
}

Result<CopyJob> CopyJobs::Get(const std::string& id) const {
  auto report = table_.With([&](const Table& t) -> std::shared_ptr<JobReport> {
    auto it = t.jobs.find(id);
    return it == t.jobs.end() ? nullptr : it->second->report;
  });
  if (!report) return Error("no verify or restore job " + id, Error::Kind::kNotFound);
  return report->Snapshot();
}

Result<CopyJob> CopyJobs::Stop(const std::string& id) {
  auto job = table_.With([&](const Table& t) -> std::shared_ptr<Job> {
    auto it = t.jobs.find(id);
    return it == t.jobs.end() ? nullptr : it->second;
  });
  if (!job) return Error("no verify or restore job " + id, Error::Kind::kNotFound);
  // Cancels this job alone. The record returned may still say running, since the state changes
  // when the thread calls Finish; a job that had already finished keeps its state.
  job->ctx.Cancel();
  return job->report->Snapshot();
}

std::optional<CopyJob> CopyJobs::LastVerify(const std::string& clientFolderPath) const {
  const std::string folder = FolderKey(clientFolderPath);
  auto report = table_.With([&](const Table& t) -> std::shared_ptr<JobReport> {
    auto last = t.lastVerify.find(folder);
    if (last == t.lastVerify.end()) return nullptr;
    auto it = t.jobs.find(last->second);
    return it == t.jobs.end() ? nullptr : it->second->report;
  });
  if (!report) return std::nullopt;
  return report->Snapshot();
}

}  // namespace halvo::copy
