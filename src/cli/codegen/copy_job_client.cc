/*
 * Turns each verify, restore and job operation into one HTTP exchange. A client method builds the
 * request against base_.Server, Call sends it, and ParseCopyJobResponse sorts the answer by its
 * status code. The methods are const and keep nothing between calls, so each call carries the
 * folder, job id or restore request it needs.
 */
#include "cli/codegen/copy_job_client.h"

#include "common/json/json.h"
#include "apiclient/url.h"

namespace halvo::codegen {

namespace {

// `req` comes still wrapped in its Result, so the client methods pass a failed build on instead of
// checking for it themselves.
Result<CopyJobResponse> Call(const apiclient::ClientBase& base, const Context& ctx, Result<apiclient::HttpRequest> req) {
  return apiclient::ParseWith(apiclient::Send(base, ctx, std::move(req), {}), ParseCopyJobResponse);
}

apiclient::QueryValues FolderQuery(const std::string& folder) {
  apiclient::QueryValues query;
  query.Add("client_folder_path", folder);
  return query;
}

apiclient::QueryValues IDQuery(const std::string& id) {
  apiclient::QueryValues query;
  query.Add("id", id);
  return query;
}

}  // namespace

Result<CopyJobResponse> ParseCopyJobResponse(apiclient::HttpResponse raw) {
  CopyJobResponse r;
  // The answer moves into r first because DecodeSlots works on r; each At ties one status to one
  // slot, 409 to JSON409 for instance.
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(202, r.JSON202),
                                      apiclient::At(400, r.JSON400), apiclient::At(404, r.JSON404),
                                      apiclient::At(409, r.JSON409), apiclient::At(500, r.JSON500));
      !d) {
    return d.error();
  }
  return r;
}

Result<CopyJobResponse> CopyJobClient::StartVerify(const Context& ctx, const std::string& folder, bool full) const {
  auto query = FolderQuery(folder);
  // The key is left out when `full` is false, so the query then holds the folder alone.
  if (full) query.Add("full", apiclient::FormatBool(true));
  return Call(base_, ctx, apiclient::BuildRequest(base_.Server, "POST", "/backup/verify", query));
}

Result<CopyJobResponse> CopyJobClient::GetLastVerify(const Context& ctx, const std::string& folder) const {
  return Call(base_, ctx, apiclient::BuildRequest(base_.Server, "GET", "/backup/verify", FolderQuery(folder)));
}

Result<CopyJobResponse> CopyJobClient::StartRestore(const Context& ctx, const RestoreRequest& request) const {
  auto body = json::Marshal(request);
  // A request that cannot be marshalled ends here, before anything is sent.
  if (!body) return body.error();
  return Call(base_, ctx,
              apiclient::BuildRequest(base_.Server, "POST", "/backup/restore", {}, std::move(*body), "application/json"));
}

Result<CopyJobResponse> CopyJobClient::GetCopyJob(const Context& ctx, const std::string& id) const {
  return Call(base_, ctx, apiclient::BuildRequest(base_.Server, "GET", "/backup/job", IDQuery(id)));
}

Result<CopyJobResponse> CopyJobClient::StopCopyJob(const Context& ctx, const std::string& id) const {
  return Call(base_, ctx, apiclient::BuildRequest(base_.Server, "DELETE", "/backup/job", IDQuery(id)));
}

}  // namespace halvo::codegen
