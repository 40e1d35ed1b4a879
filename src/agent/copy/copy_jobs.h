// The verify and restore jobs of the agent: started by the local API, run
// on a thread of their own, polled until they end. At most one job runs per
// folder and at most `maxJobs` in all; a finished job stays readable (the
// latest ones, and each folder's latest verify) so a client that polls late
// still finds its outcome.
//
// Jobs only read: the device's copy (PROPFIND, GET), the folder's last scan
// and the agent's state; they change neither the device, nor the folder's
// settings, nor its runs.
//
// Thread safety: every public operation may be called from any thread. The
// table's lock is held only for the table itself; each job's report has its
// own. The destructor stops every job and joins its thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/copy/job_report.h"
#include "agent/runtime/agent_state.h"
#include "common/context.h"
#include "common/guarded.h"
#include "common/result.h"
#include "records/copy_job.h"

namespace halvo::copy {

// The device path of a folder's record on the device.
using DevicePathLookup = std::function<Result<std::string>(const Context& ctx, const std::string& folder)>;
// Whether a folder is configured for this device.
using FolderConfigured = std::function<bool(const std::string& folder)>;

struct CopyJobsOptions {
  std::shared_ptr<AgentState> state;  // where the WebDAV port is kept
  std::string deviceID;
  std::string deviceHost;    // the WebDAV endpoint's host
  std::string configFolder;  // where the folders' last scans are
  DevicePathLookup devicePath;
  FolderConfigured configured;
  int readers = 4;  // files read at once by one job
  int maxJobs = 4;  // jobs running at once
  // Finished jobs kept beside each folder's latest verify.
  size_t keptFinished = 32;
};

class CopyJobs {
 public:
  explicit CopyJobs(CopyJobsOptions options);
  ~CopyJobs();
  CopyJobs(const CopyJobs&) = delete;
  CopyJobs& operator=(const CopyJobs&) = delete;

  // Starts a job and returns its first record. Errors: kNotFound for a
  // folder that is not configured, kBusy while the folder has a job or
  // `maxJobs` run, and what makes the request impossible (no WebDAV port
  // known yet, a refused restore target or path).
  Result<CopyJob> StartVerify(const std::string& folder, bool full);
  Result<CopyJob> StartRestore(const RestoreRequest& request);

  // The job's record now; kNotFound when there is none (any more).
  Result<CopyJob> Get(const std::string& id) const;
  // Asks the job to stop and returns its record; it ends soon after.
  Result<CopyJob> Stop(const std::string& id);
  // The folder's latest verify, running or finished.
  std::optional<CopyJob> LastVerify(const std::string& folder) const;

 private:
  struct Job;
  struct Table {
    std::map<std::string, std::shared_ptr<Job>> jobs;  // by id
    std::map<std::string, std::string> lastVerify;     // folder -> id
    uint64_t nextID = 1;
  };

  Result<CopyJob> start(const std::string& folder, CopyJob record,
                        std::function<Result<void>(const Context&, JobReport&)> work);
  // The finished jobs beyond what is kept, out of the table.
  std::vector<std::shared_ptr<Job>> prune(Table& t);

  const CopyJobsOptions options_;
  const Context lifetime_;
  Guarded<Table> table_;
};

}  // namespace halvo::copy
