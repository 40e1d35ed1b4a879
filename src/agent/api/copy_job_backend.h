// What the API's verify and restore handlers need of the agent: the job
// table (copy::CopyJobs implements it; tests use a fake). Every call may
// come from several request threads at once.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "records/copy_job.h"

namespace halvo::api {

class CopyJobBackend {
 public:
  virtual ~CopyJobBackend() = default;
  // Errors: kNotFound (the folder is not configured), kBusy (a job runs for
  // the folder, or too many run), others (the request cannot be served).
  virtual Result<CopyJob> StartVerify(const std::string& clientFolderPath, bool full) = 0;
  virtual Result<CopyJob> StartRestore(const RestoreRequest& request) = 0;
  // kNotFound for an unknown job.
  virtual Result<CopyJob> Get(const std::string& id) const = 0;
  virtual Result<CopyJob> Stop(const std::string& id) = 0;
  virtual std::optional<CopyJob> LastVerify(const std::string& clientFolderPath) const = 0;
};

}  // namespace halvo::api
