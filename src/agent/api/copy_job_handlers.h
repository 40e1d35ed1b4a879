// The local API's verify and restore operations: POST and GET
// /backup/verify, POST /backup/restore, GET and DELETE /backup/job. Each
// answers at once: a start request starts a job and answers 202 with its
// first record, and clients poll the job until it ends, so no request holds
// a worker for a job's length.
//
// Thread-safe: the handlers hold no state of their own.
#pragma once

#include <memory>
#include <string>

#include "agent/api/copy_job_backend.h"
#include "agent/api/request_context.h"
#include "agent/api/router.h"

namespace halvo::api {

class CopyJobHandlers {
 public:
  explicit CopyJobHandlers(std::shared_ptr<CopyJobBackend> jobs) : jobs_(std::move(jobs)) {}

  HandlerResult StartVerify(RequestContext& ctx);
  HandlerResult GetLastVerify(RequestContext& ctx);
  HandlerResult StartRestore(RequestContext& ctx);
  HandlerResult GetCopyJob(RequestContext& ctx);
  HandlerResult StopCopyJob(RequestContext& ctx);

 private:
  std::shared_ptr<CopyJobBackend> jobs_;
};

// Registers the five operations under `baseURL`, with the access-token
// scopes set as for the others.
void RegisterCopyJobHandlers(Router& router, std::shared_ptr<CopyJobBackend> jobs, const std::string& baseURL);

}  // namespace halvo::api
