/*
 * Turns typed calls into HTTP requests to the agent and its answers back into typed structs. A
 * call on ClientWithResponses goes to the raw client, which builds the request with a
 * New...Request function and sends it through Client::Send; the matching Parse function then fills
 * the JSON slots by status. Errors of building, sending and decoding travel along as Result
 * values, so each stage passes on what the one before it reported. The address and sending
 * settings sit in the ClientBase that the client holds.
 */
#include "cli/codegen/client.h"

#include "common/json/json.h"
#include "apiclient/url.h"

namespace halvo::codegen {

namespace {

// The content type for bodies encoded here; the WithBody variants take theirs from the caller.
constexpr const char* kJSON = "application/json";

using apiclient::BuildRequest;

}  // namespace

// With Full absent the query stays empty, so the agent applies its own default; a present false is
// still sent.
Result<HttpRequest> NewGetBackupsRequest(const std::string& server, const GetBackupsParams& params) {
  apiclient::QueryValues query;
  if (params.Full) query.Add("full", apiclient::FormatBool(*params.Full));
  return BuildRequest(server, "GET", "/backup", query);
}

// The body is encoded first, and a failure to encode is returned before any request exists. The
// rest is left to the WithBody variant, so both forms share one method and path.
Result<HttpRequest> NewStartBackupRequest(const std::string& server, const FolderBackup& body) {
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();
  return NewStartBackupRequestWithBody(server, kJSON, std::move(*encoded));
}

// The body is sent as given, without a check that it fits contentType. The empty braces stand for
// a request without query values.
Result<HttpRequest> NewStartBackupRequestWithBody(const std::string& server, const std::string& contentType,
                                                  std::string body) {
  return BuildRequest(server, "POST", "/backup", {}, std::move(body), contentType);
}

// The folder goes into the query, and no body is passed. It is added without a test for emptiness,
// so an empty path reaches the agent as an empty value instead of a missing one.
Result<HttpRequest> NewStopBackupRequest(const std::string& server, const StopBackupParams& params) {
  apiclient::QueryValues query;
  query.Add("client_folder_path", params.ClientFolderPath);
  return BuildRequest(server, "DELETE", "/backup", query);
}

// The object is put together by hand. The text around the token has no quotes of its own, so
// AppendString has to supply them along with the escaping: the token abc gives {"token":"abc"}.
// Pasting the token in directly would break the JSON as soon as it held a quote or a backslash.
Result<HttpRequest> NewUpdateAccessTokenRequest(const std::string& server,
                                                const UpdateAccessTokenJSONRequestBody& body) {
  std::string encoded = "{\"token\":";
  json::AppendString(encoded, body.Token);
  encoded += '}';
  return NewUpdateAccessTokenRequestWithBody(server, kJSON, std::move(encoded));
}

// Shares the path with the typed form above, which only adds the encoding and the JSON content
// type.
Result<HttpRequest> NewUpdateAccessTokenRequestWithBody(const std::string& server, const std::string& contentType,
                                                        std::string body) {
  return BuildRequest(server, "PUT", "/device/auth", {}, std::move(body), contentType);
}

// Takes the folder under the same query name as the stop request, but reads from a path of its own
// and changes nothing by its method.
Result<HttpRequest> NewGetBackupErrorsRequest(const std::string& server, const GetBackupErrorsParams& params) {
  apiclient::QueryValues query;
  query.Add("client_folder_path", params.ClientFolderPath);
  return BuildRequest(server, "GET", "/backup/errors", query);
}

Result<HttpRequest> NewGetUploadLimitRequest(const std::string& server) {
  return BuildRequest(server, "GET", "/upload/limit", {});
}

// Same path as the reading request; only the method and the body tell the two apart. The encoded
// text is moved out of its Result, which must not be read afterwards.
Result<HttpRequest> NewSetUploadLimitRequest(const std::string& server, const UploadLimitRequest& body) {
  auto encoded = json::Marshal(body);
  if (!encoded) return encoded.error();
  return BuildRequest(server, "PUT", "/upload/limit", {}, std::move(*encoded), kJSON);
}

Result<HttpRequest> NewGetDeviceRequest(const std::string& server) { return BuildRequest(server, "GET", "/device", {}); }

// The pattern of all the parsers: the raw answer is moved into the struct first, because
// DecodeSlots works on the struct and not on `raw`. Each At ties one status to one slot, so a 500
// can fill JSON500 but not JSON200. A failed decode returns the error alone, and the struct with
// its status and body is dropped.
Result<GetBackupsResponse> ParseGetBackupsResponse(HttpResponse raw) {
  GetBackupsResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(500, r.JSON500)); !d) {
    return d.error();
  }
  return r;
}

// The 400 slot has to be listed here to be filled: a slot that is only declared in the struct
// would stay empty for good.
Result<StartBackupResponse> ParseStartBackupResponse(HttpResponse raw) {
  StartBackupResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(400, r.JSON400),
                                      apiclient::At(500, r.JSON500));
      !d) {
    return d.error();
  }
  return r;
}

// Lists 404 where the start request lists 400; the other two slots match.
Result<StopBackupResponse> ParseStopBackupResponse(HttpResponse raw) {
  StopBackupResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(404, r.JSON404),
                                      apiclient::At(500, r.JSON500));
      !d) {
    return d.error();
  }
  return r;
}

// Only 200 and 500 have slots, so a caller has to judge any other status by the status itself and
// the body.
Result<UpdateAccessTokenResponse> ParseUpdateAccessTokenResponse(HttpResponse raw) {
  UpdateAccessTokenResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(500, r.JSON500)); !d) {
    return d.error();
  }
  return r;
}

// The 200 slot holds the list that was asked for, the 404 and 500 slots the failures of the
// request.
Result<GetBackupErrorsResponse> ParseGetBackupErrorsResponse(HttpResponse raw) {
  GetBackupErrorsResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(404, r.JSON404),
                                      apiclient::At(500, r.JSON500));
      !d) {
    return d.error();
  }
  return r;
}

// RunLimit relies on the 200 slot here for its text output, and on the raw body kept beside it for
// JSON.
Result<GetUploadLimitResponse> ParseGetUploadLimitResponse(HttpResponse raw) {
  GetUploadLimitResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(500, r.JSON500)); !d) {
    return d.error();
  }
  return r;
}

// Has one slot more than the reading answer, for status 400, since only this request carries a
// value that can be refused.
Result<SetUploadLimitResponse> ParseSetUploadLimitResponse(HttpResponse raw) {
  SetUploadLimitResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(400, r.JSON400),
                                      apiclient::At(500, r.JSON500));
      !d) {
    return d.error();
  }
  return r;
}

// The 200 slot decodes into DeviceStatus and the 500 slot into the general BaseResponse.
Result<GetDeviceResponse> ParseGetDeviceResponse(HttpResponse raw) {
  GetDeviceResponse r;
  apiclient::TakeRawResponse(std::move(raw), r);
  if (auto d = apiclient::DecodeSlots(r, apiclient::At(200, r.JSON200), apiclient::At(500, r.JSON500)); !d) {
    return d.error();
  }
  return r;
}

// All raw operations pass through here. `req` arrives as a Result, so the operations can hand over
// a builder's outcome without testing it first. The qualified name is needed: a plain Send would
// find this member again.
Result<HttpResponse> Client::Send(const Context& ctx, Result<HttpRequest> req,
                                  const std::vector<RequestEditorFn>& editors) {
  return apiclient::Send(base_, ctx, std::move(req), editors);
}

// The pattern of the raw operations: build against the server address in base_, then send with the
// editors of this one call.
Result<HttpResponse> Client::GetBackups(const Context& ctx, const GetBackupsParams& params,
                                        std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewGetBackupsRequest(base_.Server, params), editors);
}

Result<HttpResponse> Client::StartBackup(const Context& ctx, const FolderBackup& body,
                                         std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewStartBackupRequest(base_.Server, body), editors);
}

// The body is taken by value and moved on, so a caller that is done with a large text can move it
// in and avoid a copy.
Result<HttpResponse> Client::StartBackupWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                                 std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewStartBackupRequestWithBody(base_.Server, contentType, std::move(body)), editors);
}

Result<HttpResponse> Client::StopBackup(const Context& ctx, const StopBackupParams& params,
                                        std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewStopBackupRequest(base_.Server, params), editors);
}

// A body that cannot be turned into a request comes back through Send as an error, like a failed
// connection does.
Result<HttpResponse> Client::UpdateAccessToken(const Context& ctx, const UpdateAccessTokenJSONRequestBody& body,
                                               std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewUpdateAccessTokenRequest(base_.Server, body), editors);
}

Result<HttpResponse> Client::UpdateAccessTokenWithBody(const Context& ctx, const std::string& contentType,
                                                       std::string body, std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewUpdateAccessTokenRequestWithBody(base_.Server, contentType, std::move(body)), editors);
}

Result<HttpResponse> Client::GetBackupErrors(const Context& ctx, const GetBackupErrorsParams& params,
                                             std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewGetBackupErrorsRequest(base_.Server, params), editors);
}

// Without parameters or a body, the server address is all the builder needs.
Result<HttpResponse> Client::GetUploadLimit(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewGetUploadLimitRequest(base_.Server), editors);
}

Result<HttpResponse> Client::SetUploadLimit(const Context& ctx, const UploadLimitRequest& body,
                                            std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewSetUploadLimitRequest(base_.Server, body), editors);
}

Result<HttpResponse> Client::GetDevice(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return Send(ctx, NewGetDeviceRequest(base_.Server), editors);
}

// The base is made from the address and the options first; if that fails, no Client is created. On
// success the base is moved into the client, which owns it from then on.
Result<std::unique_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options) {
  auto base = apiclient::NewClientBase(server, options);
  if (!base) return base.error();
  return std::make_unique<Client>(std::move(*base));
}

// The pattern of the typed operations: the raw call finishes first, and its Result goes to
// ParseWith together with the parser for this operation. The two must belong together, since
// nothing but the choice made here links a call to its parser.
Result<GetBackupsResponse> ClientWithResponses::GetBackupsWithResponse(const Context& ctx,
                                                                       const GetBackupsParams& params,
                                                                       std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetBackups(ctx, params, std::move(editors)), ParseGetBackupsResponse);
}

Result<StartBackupResponse> ClientWithResponses::StartBackupWithResponse(const Context& ctx, const FolderBackup& body,
                                                                         std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->StartBackup(ctx, body, std::move(editors)), ParseStartBackupResponse);
}

Result<StopBackupResponse> ClientWithResponses::StopBackupWithResponse(const Context& ctx,
                                                                       const StopBackupParams& params,
                                                                       std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->StopBackup(ctx, params, std::move(editors)), ParseStopBackupResponse);
}

// Takes the token in its struct only; a body encoded by the caller has to go through Raw().
Result<UpdateAccessTokenResponse> ClientWithResponses::UpdateAccessTokenWithResponse(
    const Context& ctx, const UpdateAccessTokenJSONRequestBody& body, std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->UpdateAccessToken(ctx, body, std::move(editors)), ParseUpdateAccessTokenResponse);
}

Result<GetBackupErrorsResponse> ClientWithResponses::GetBackupErrorsWithResponse(
    const Context& ctx, const GetBackupErrorsParams& params, std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetBackupErrors(ctx, params, std::move(editors)), ParseGetBackupErrorsResponse);
}

Result<GetUploadLimitResponse> ClientWithResponses::GetUploadLimitWithResponse(const Context& ctx,
                                                                             std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetUploadLimit(ctx, std::move(editors)), ParseGetUploadLimitResponse);
}

// A 400 for a refused limit still counts as a Result with a value; RunLimit therefore tests the
// status after testing the Result.
Result<SetUploadLimitResponse> ClientWithResponses::SetUploadLimitWithResponse(const Context& ctx,
                                                                             const UploadLimitRequest& body,
                                                                             std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->SetUploadLimit(ctx, body, std::move(editors)), ParseSetUploadLimitResponse);
}

Result<GetDeviceResponse> ClientWithResponses::GetDeviceWithResponse(const Context& ctx,
                                                                     std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetDevice(ctx, std::move(editors)), ParseGetDeviceResponse);
}

// The options are consumed by NewClient. The concrete Client then becomes a ClientInterface
// pointer inside the wrapper, which takes over ownership.
Result<std::unique_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options) {
  auto client = NewClient(server, std::move(options));
  if (!client) return client.error();
  return std::make_unique<ClientWithResponses>(std::move(*client));
}

}  // namespace halvo::codegen
