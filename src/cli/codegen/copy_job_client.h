// The CLI's client of the agent's verify and restore operations (POST and
// GET /backup/verify, POST /backup/restore, GET and DELETE /backup/job), in
// the shared generated-client scheme. Thread-safe as the main client is; a
// non-2xx answer is no error here.
#pragma once

#include <optional>
#include <string>

#include "apiclient/client_base.h"
#include "apiclient/response.h"
#include "common/context.h"
#include "common/result.h"
#include "records/copy_job.h"
#include "records/folder_backup.h"

namespace halvo::codegen {

struct CopyJobResponse : apiclient::ResponseBase {
  std::optional<CopyJob> JSON200;
  std::optional<CopyJob> JSON202;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON409;
  std::optional<BaseResponse> JSON500;

  // The job of a 200 or 202 answer.
  const std::optional<CopyJob>& Job() const { return JSON200 ? JSON200 : JSON202; }
};

class CopyJobClient {
 public:
  explicit CopyJobClient(apiclient::ClientBase base) : base_(std::move(base)) {}

  Result<CopyJobResponse> StartVerify(const Context& ctx, const std::string& clientFolderPath, bool full) const;
  Result<CopyJobResponse> GetLastVerify(const Context& ctx, const std::string& clientFolderPath) const;
  Result<CopyJobResponse> StartRestore(const Context& ctx, const RestoreRequest& request) const;
  Result<CopyJobResponse> GetCopyJob(const Context& ctx, const std::string& id) const;
  Result<CopyJobResponse> StopCopyJob(const Context& ctx, const std::string& id) const;

 private:
  apiclient::ClientBase base_;
};

Result<CopyJobResponse> ParseCopyJobResponse(apiclient::HttpResponse raw);

}  // namespace halvo::codegen
