/*
 * Turns query parameters or a JSON body into calls on the job backend, and each result into a JSON
 * answer. A bad query parameter is returned as an HTTPError for an outer layer to render, while a
 * bad restore body and the backend's own errors are written here as a BaseResponse. The route
 * closures share one handler object, which lives as long as any of them.
 */
#include "agent/api/copy_job_handlers.h"

#include <fmt/format.h>

#include "agent/api/server_interface.h"
#include "records/folder_backup.h"

namespace halvo::api {

namespace {

HandlerResult jobMessage(RequestContext& ctx, int status, const std::string& text) {
  return ctx.JSON(status, BaseResponse{text});
}

// A folder that already has a job gives 409 and an unknown id 404; every other kind of error falls
// through to 400.
int jobErrorStatus(const Error& e) {
  if (e.Is(Error::Kind::kNotFound)) return 404;
  if (e.Is(Error::Kind::kBusy)) return 409;
  return 400;
}

// `status` counts only on success (202 for a start, 200 for a lookup or stop); an error picks its
// own through jobErrorStatus.
HandlerResult jobAnswer(RequestContext& ctx, int status, const Result<CopyJob>& job) {
  if (!job) return jobMessage(ctx, jobErrorStatus(job.error()), job.error().text());
  return ctx.JSON(status, *job);
}

Result<std::string> requiredJobQuery(const RequestContext& ctx, const std::string& name) {
  auto value = BindQueryParameter(ctx, name, true);
  if (!value) return Error(fmt::format("Invalid format for parameter {}: {}", name, value.error().text()));
  // The second dereference relies on the `true` passed above: a missing parameter has to have come
  // back as an error by now.
  return **value;
}

}  // namespace

HandlerResult CopyJobHandlers::StartVerify(RequestContext& ctx) {
  auto folder = requiredJobQuery(ctx, "client_folder_path");
  if (!folder) return HTTPError{400, folder.error().text()};
  auto fullText = BindQueryParameter(ctx, "full", false);
  if (!fullText) return HTTPError{400, fmt::format("Invalid format for parameter full: {}", fullText.error().text())};
  bool full = false;
  // An absent `full` leaves the flag false. The match is exact, so "TRUE" or "yes" is answered
  // with 400 and starts no job.
  if (*fullText) {
    const std::string& s = **fullText;
    if (s == "true" || s == "1") {
      full = true;
    } else if (s != "false" && s != "0") {
      return HTTPError{400, fmt::format("Invalid format for parameter full: \"{}\" is not a boolean", s)};
    }
  }
  return jobAnswer(ctx, 202, jobs_->StartVerify(*folder, full));
}

HandlerResult CopyJobHandlers::GetLastVerify(RequestContext& ctx) {
  auto folder = requiredJobQuery(ctx, "client_folder_path");
  if (!folder) return HTTPError{400, folder.error().text()};
  auto job = jobs_->LastVerify(*folder);
  // LastVerify returns an optional without an Error, so the 404 is built here and not by
  // jobAnswer.
  if (!job) return jobMessage(ctx, 404, fmt::format("no verify of client folder path {} since the agent started", *folder));
  return ctx.JSON(200, *job);
}

HandlerResult CopyJobHandlers::StartRestore(RequestContext& ctx) {
  // Checked before parsing, so a body sent under another type never reaches DecodeJSON.
  if (ctx.MediaType() != "application/json") return jobMessage(ctx, 400, "Unsupported Media Type");
  auto request = DecodeJSON<RestoreRequest>(ctx.body);
  if (!request) return jobMessage(ctx, 400, request.error().text());
  return jobAnswer(ctx, 202, jobs_->StartRestore(*request));
}

HandlerResult CopyJobHandlers::GetCopyJob(RequestContext& ctx) {
  auto id = requiredJobQuery(ctx, "id");
  if (!id) return HTTPError{400, id.error().text()};
  return jobAnswer(ctx, 200, jobs_->Get(*id));
}

HandlerResult CopyJobHandlers::StopCopyJob(RequestContext& ctx) {
  auto id = requiredJobQuery(ctx, "id");
  if (!id) return HTTPError{400, id.error().text()};
  return jobAnswer(ctx, 200, jobs_->Stop(*id));
}

void RegisterCopyJobHandlers(Router& router, std::shared_ptr<CopyJobBackend> jobs, const std::string& baseURL) {
  auto h = std::make_shared<CopyJobHandlers>(std::move(jobs));
  auto route = [&](const char* method, const std::string& path, HandlerResult (CopyJobHandlers::*op)(RequestContext&)) {
    // `h` and `op` are captured by value because the router calls this closure after the
    // registering function has returned.
    router.Add(method, baseURL + path, [h, op](RequestContext& c) {
      c.Set(Access_tokenScopes, std::vector<std::string>{""});
      return (h.get()->*op)(c);
    });
  };
  route("POST", "/backup/verify", &CopyJobHandlers::StartVerify);
  route("GET", "/backup/verify", &CopyJobHandlers::GetLastVerify);
  route("POST", "/backup/restore", &CopyJobHandlers::StartRestore);
  route("GET", "/backup/job", &CopyJobHandlers::GetCopyJob);
  route("DELETE", "/backup/job", &CopyJobHandlers::StopCopyJob);
}

}  // namespace halvo::api
