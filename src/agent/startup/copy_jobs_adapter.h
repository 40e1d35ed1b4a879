// The local API's view of the verify and restore jobs, and where the jobs
// learn the device path of a folder: the folder's record on the device.
#pragma once

#include <memory>
#include <string>

#include "agent/api/copy_job_backend.h"
#include "agent/copy/copy_jobs.h"
#include "apiclient/client_base.h"
#include "device/proxy/client.h"

namespace halvo {

class CopyJobsBackend : public api::CopyJobBackend {
 public:
  explicit CopyJobsBackend(std::shared_ptr<copy::CopyJobs> jobs) : jobs_(std::move(jobs)) {}

  Result<CopyJob> StartVerify(const std::string& folder, bool full) override { return jobs_->StartVerify(folder, full); }
  Result<CopyJob> StartRestore(const RestoreRequest& request) override { return jobs_->StartRestore(request); }
  Result<CopyJob> Get(const std::string& id) const override { return jobs_->Get(id); }
  Result<CopyJob> Stop(const std::string& id) override { return jobs_->Stop(id); }
  std::optional<CopyJob> LastVerify(const std::string& folder) const override { return jobs_->LastVerify(folder); }

 private:
  std::shared_ptr<copy::CopyJobs> jobs_;
};

// Asks the device for the folder's record of client `clientID` and answers
// its backup_folder_path, with the access token of `auth`.
copy::DevicePathLookup DeviceRecordPath(std::shared_ptr<proxy::ClientWithResponsesInterface> device,
                                        std::string clientID, apiclient::RequestEditorFn auth);

}  // namespace halvo
