/*
 * Builds, sends and decodes the folder backup and heartbeat calls made on behalf of a client ID.
 * Each operation runs through three layers: a request builder sets method, path, query and answer
 * limit; a Client method sends that request using base_; and ClientWithResponses feeds the raw
 * answer to the operation's parser. Errors are carried along as Result values. The layers share no
 * state beyond base_ and the client pointer, so a new operation needs a piece in each layer.
 */
#include "device/proxy/client.h"

#include "apiclient/answer_limits.h"

namespace halvo::proxy {

using apiclient::At;
using apiclient::BuildRequest;
using apiclient::DecodeSlots;
using apiclient::FormatBool;
using apiclient::kMaxAnswerBytes;
using apiclient::kRecordAnswerBytes;
using apiclient::LimitAnswer;
using apiclient::PathParam;
using apiclient::QueryValues;
using apiclient::TakeRawResponse;

namespace {

// Four operations share this path and differ by method: GET fetches, POST runs, PUT completes and
// DELETE removes. For the client ID abc the path is /backup/abc.
std::string BackupPath(const std::string& clientID) { return "/backup/" + PathParam(clientID); }
// Used for both reading (GET) and sending (POST) a heartbeat; abc gives /client/abc/heartbeat.
std::string HeartbeatPath(const std::string& clientID) { return "/client/" + PathParam(clientID) + "/heartbeat"; }

// Narrows a backup call to one folder. An unset path adds no pair, leaving the query empty,
// whereas a set but empty path still adds client_folder_path with an empty value.
QueryValues FolderQuery(const std::optional<std::string>& clientFolderPath) {
  QueryValues q;
  if (clientFolderPath) q.Add("client_folder_path", *clientFolderPath);
  return q;
}

}  // namespace

Result<HttpRequest> NewGetAllFolderBackupsRequest(const std::string& server) {
  // Fetching backups uses kMaxAnswerBytes, here and in the by-client call, where the delete,
  // complete and heartbeat calls use kRecordAnswerBytes.
  return LimitAnswer(BuildRequest(server, "GET", "/backup"), kMaxAnswerBytes);
}

Result<HttpRequest> NewDeleteFolderBackupRequest(const std::string& server, const std::string& clientID,
                                                 const DeleteFolderBackupParams& params) {
  // Takes the same folder query as the fetch below, but with the record limit for its answer.
  return LimitAnswer(BuildRequest(server, "DELETE", BackupPath(clientID), FolderQuery(params.ClientFolderPath)),
                     kRecordAnswerBytes);
}

Result<HttpRequest> NewGetFolderBackupsByClientIDRequest(const std::string& server, const std::string& clientID,
                                                         const GetFolderBackupsByClientIDParams& params) {
  return LimitAnswer(BuildRequest(server, "GET", BackupPath(clientID), FolderQuery(params.ClientFolderPath)),
                     kMaxAnswerBytes);
}

Result<HttpRequest> NewRunFolderBackupRequest(const std::string& server, const std::string& clientID,
                                              const RunFolderBackupParams& params, const FolderBackup& body) {
  // Encodes the record and leaves the rest to the WithBody form, so both ways of running a backup
  // get the same query handling and answer limit. That limit is then worked out from the encoded
  // JSON, not from the record.
  return NewRunFolderBackupRequestWithBody(server, clientID, params, "application/json", EncodeFolderBackup(body));
}

// Takes a body that is already encoded; the caller must give the content type that matches it. The
// body is by value so that it can be moved into the request without another copy.
Result<HttpRequest> NewRunFolderBackupRequestWithBody(const std::string& server, const std::string& clientID,
                                                      const RunFolderBackupParams& params,
                                                      const std::string& contentType, std::string body) {
  QueryValues q;
  // Unset and false are different requests: unset sends no prepare_only at all, while false sends
  // it with the value FormatBool gives.
  if (params.PrepareOnly) q.Add("prepare_only", FormatBool(*params.PrepareOnly));
  // A server check's answer lists files of the inventories sent.
  const size_t answerBytes = apiclient::InventoryAnswerBytes(body.size());
  // body is moved from in this call, which is why its size was read beforehand. Taking the size
  // inside this expression would make the limit depend on the order in which arguments are
  // evaluated.
  return LimitAnswer(BuildRequest(server, "POST", BackupPath(clientID), q, std::move(body), contentType), answerBytes);
}

Result<HttpRequest> NewCompleteFolderBackupRequest(const std::string& server, const std::string& clientID,
                                                   const CompleteFolderBackupParams& params) {
  // Starts from the folder pair and adds to it. With folder /a and Success set to false, the query
  // holds client_folder_path and then success; with neither set it stays empty.
  QueryValues q = FolderQuery(params.ClientFolderPath);
  // The outcome is sent for failure too, since the test asks whether Success is set and not
  // whether it is true.
  if (params.Success) q.Add("success", FormatBool(*params.Success));
  return LimitAnswer(BuildRequest(server, "PUT", BackupPath(clientID), q), kRecordAnswerBytes);
}

Result<HttpRequest> NewGetHeartbeatRequest(const std::string& server, const std::string& clientID) {
  return LimitAnswer(BuildRequest(server, "GET", HeartbeatPath(clientID)), kRecordAnswerBytes);
}

// Sends no body: the client ID in the path is all that this call passes to the server. It differs
// from the GET form by method alone.
Result<HttpRequest> NewSendHeartbeatRequest(const std::string& server, const std::string& clientID) {
  return LimitAnswer(BuildRequest(server, "POST", HeartbeatPath(clientID)), kRecordAnswerBytes);
}

// The parsers below follow one pattern: move the raw answer into r, let DecodeSlots fill the
// member for the status, then return r. They differ in the response type and in the statuses that
// have a member.
Result<GetAllFolderBackupsResponse> ParseGetAllFolderBackupsResponse(HttpResponse raw) {
  GetAllFolderBackupsResponse r;
  TakeRawResponse(std::move(raw), r);
  // At refers to members of r itself, so r must stay in place until DecodeSlots returns. A
  // decoding error is returned instead of a partly filled response.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(500, r.JSON500)); !d) return d.error();
  return r;
}

Result<DeleteFolderBackupResponse> ParseDeleteFolderBackupResponse(HttpResponse raw) {
  DeleteFolderBackupResponse r;
  TakeRawResponse(std::move(raw), r);
  // 404 has its own member here, so a caller can tell a backup that was not found from a server
  // failure (500) by which one is set.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(404, r.JSON404), At(500, r.JSON500)); !d) return d.error();
  return r;
}

Result<GetFolderBackupsByClientIDResponse> ParseGetFolderBackupsByClientIDResponse(HttpResponse raw) {
  GetFolderBackupsByClientIDResponse r;
  TakeRawResponse(std::move(raw), r);
  // A 404 is decoded like the other listed statuses and is not turned into an error here; callers
  // have to look at JSON404 as well as JSON200.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(404, r.JSON404), At(500, r.JSON500)); !d) return d.error();
  return r;
}

Result<RunFolderBackupResponse> ParseRunFolderBackupResponse(HttpResponse raw) {
  RunFolderBackupResponse r;
  TakeRawResponse(std::move(raw), r);
  // Running a backup lists 400 where the fetch, delete and complete calls list 404, so a rejected
  // request shows up in JSON400.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(400, r.JSON400), At(500, r.JSON500)); !d) return d.error();
  return r;
}

Result<CompleteFolderBackupResponse> ParseCompleteFolderBackupResponse(HttpResponse raw) {
  CompleteFolderBackupResponse r;
  TakeRawResponse(std::move(raw), r);
  // The same set of statuses as for deleting: 200, 404 and 500.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(404, r.JSON404), At(500, r.JSON500)); !d) return d.error();
  return r;
}

Result<GetHeartbeatResponse> ParseGetHeartbeatResponse(HttpResponse raw) {
  GetHeartbeatResponse r;
  TakeRawResponse(std::move(raw), r);
  // No member is paired with 500 for heartbeats, unlike the backup calls; code that handles
  // failures cannot look for a JSON500 here.
  if (auto d = DecodeSlots(r, At(200, r.JSON200), At(404, r.JSON404)); !d) return d.error();
  return r;
}

Result<SendHeartbeatResponse> ParseSendHeartbeatResponse(HttpResponse raw) {
  SendHeartbeatResponse r;
  TakeRawResponse(std::move(raw), r);
  // With 200 as the one listed status, a caller should check that JSON200 is set before reading
  // it.
  if (auto d = DecodeSlots(r, At(200, r.JSON200)); !d) return d.error();
  return r;
}

Result<HttpResponse> Client::CompleteFolderBackup(const Context& ctx, const std::string& clientID,
                                                  const CompleteFolderBackupParams& params,
                                                  std::vector<RequestEditorFn> editors) {
  // The methods below share this shape: the request is built from base_.Server and its Result goes
  // to Send unchecked, along with the context and the editors for this call. What comes back is
  // the raw answer, not yet decoded.
  return apiclient::Send(base_, ctx, NewCompleteFolderBackupRequest(base_.Server, clientID, params), editors);
}

Result<HttpResponse> Client::DeleteFolderBackup(const Context& ctx, const std::string& clientID,
                                                const DeleteFolderBackupParams& params,
                                                std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewDeleteFolderBackupRequest(base_.Server, clientID, params), editors);
}

Result<HttpResponse> Client::GetAllFolderBackups(const Context& ctx, std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetAllFolderBackupsRequest(base_.Server), editors);
}

Result<HttpResponse> Client::GetFolderBackupsByClientID(const Context& ctx, const std::string& clientID,
                                                        const GetFolderBackupsByClientIDParams& params,
                                                        std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetFolderBackupsByClientIDRequest(base_.Server, clientID, params), editors);
}

Result<HttpResponse> Client::GetHeartbeat(const Context& ctx, const std::string& clientID,
                                          std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewGetHeartbeatRequest(base_.Server, clientID), editors);
}

Result<HttpResponse> Client::RunFolderBackup(const Context& ctx, const std::string& clientID,
                                             const RunFolderBackupParams& params, const FolderBackup& body,
                                             std::vector<RequestEditorFn> editors) {
  // The record is encoded while the request is being built, before Send starts, so body need not
  // outlive this call.
  return apiclient::Send(base_, ctx, NewRunFolderBackupRequest(base_.Server, clientID, params, body), editors);
}

Result<HttpResponse> Client::RunFolderBackupWithBody(const Context& ctx, const std::string& clientID,
                                                     const RunFolderBackupParams& params,
                                                     const std::string& contentType, std::string body,
                                                     std::vector<RequestEditorFn> editors) {
  // body is moved through to the builder, which takes its size for the answer limit before passing
  // it on to BuildRequest.
  return apiclient::Send(
      base_, ctx, NewRunFolderBackupRequestWithBody(base_.Server, clientID, params, contentType, std::move(body)),
      editors);
}

Result<HttpResponse> Client::SendHeartbeat(const Context& ctx, const std::string& clientID,
                                           std::vector<RequestEditorFn> editors) {
  return apiclient::Send(base_, ctx, NewSendHeartbeatRequest(base_.Server, clientID), editors);
}

Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options) {
  auto base = apiclient::NewClientBase(server, options);
  // A bad server or option ends up here, so callers get the error and not a client. Once past it,
  // base holds a value and can be moved from.
  if (!base) return base.error();
  return std::make_shared<Client>(std::move(*base));
}

Result<CompleteFolderBackupResponse> ClientWithResponses::CompleteFolderBackupWithResponse(
    const Context& ctx, const std::string& clientID, const CompleteFolderBackupParams& params,
    std::vector<RequestEditorFn> editors) {
  // The raw call runs first, as an argument, and ParseWith then gets its Result together with the
  // parser. The parser must belong to the same operation, since it decides which statuses are
  // decoded and into what. The typed calls below are built the same way.
  return apiclient::ParseWith(client_->CompleteFolderBackup(ctx, clientID, params, std::move(editors)),
                              ParseCompleteFolderBackupResponse);
}

Result<DeleteFolderBackupResponse> ClientWithResponses::DeleteFolderBackupWithResponse(
    const Context& ctx, const std::string& clientID, const DeleteFolderBackupParams& params,
    std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->DeleteFolderBackup(ctx, clientID, params, std::move(editors)),
                              ParseDeleteFolderBackupResponse);
}

Result<GetAllFolderBackupsResponse> ClientWithResponses::GetAllFolderBackupsWithResponse(
    const Context& ctx, std::vector<RequestEditorFn> editors) {
  // client_ is held through the interface, so this works with any implementation of the raw calls,
  // including a fake one in tests.
  return apiclient::ParseWith(client_->GetAllFolderBackups(ctx, std::move(editors)), ParseGetAllFolderBackupsResponse);
}

Result<GetFolderBackupsByClientIDResponse> ClientWithResponses::GetFolderBackupsByClientIDWithResponse(
    const Context& ctx, const std::string& clientID, const GetFolderBackupsByClientIDParams& params,
    std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetFolderBackupsByClientID(ctx, clientID, params, std::move(editors)),
                              ParseGetFolderBackupsByClientIDResponse);
}

Result<GetHeartbeatResponse> ClientWithResponses::GetHeartbeatWithResponse(const Context& ctx,
                                                                           const std::string& clientID,
                                                                           std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->GetHeartbeat(ctx, clientID, std::move(editors)), ParseGetHeartbeatResponse);
}

Result<RunFolderBackupResponse> ClientWithResponses::RunFolderBackupWithBodyWithResponse(
    const Context& ctx, const std::string& clientID, const RunFolderBackupParams& params,
    const std::string& contentType, std::string body, std::vector<RequestEditorFn> editors) {
  // Both body and editors are handed over here and are not used afterwards. The parser is the one
  // RunFolderBackupWithResponse uses, because the answer has the same form however the body was
  // produced.
  return apiclient::ParseWith(
      client_->RunFolderBackupWithBody(ctx, clientID, params, contentType, std::move(body), std::move(editors)),
      ParseRunFolderBackupResponse);
}

Result<RunFolderBackupResponse> ClientWithResponses::RunFolderBackupWithResponse(const Context& ctx,
                                                                                 const std::string& clientID,
                                                                                 const RunFolderBackupParams& params,
                                                                                 const FolderBackup& body,
                                                                                 std::vector<RequestEditorFn> editors) {
  // Goes through the raw RunFolderBackup, which encodes the record, and not through the WithBody
  // call above.
  return apiclient::ParseWith(client_->RunFolderBackup(ctx, clientID, params, body, std::move(editors)),
                              ParseRunFolderBackupResponse);
}

Result<SendHeartbeatResponse> ClientWithResponses::SendHeartbeatWithResponse(const Context& ctx,
                                                                             const std::string& clientID,
                                                                             std::vector<RequestEditorFn> editors) {
  return apiclient::ParseWith(client_->SendHeartbeat(ctx, clientID, std::move(editors)), ParseSendHeartbeatResponse);
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options) {
  // options is moved on because NewClient applies it; nothing here needs it again.
  auto client = NewClient(server, std::move(options));
  if (!client) return client.error();
  // Moves the shared pointer out of the Result, so the typed client holds the raw client without
  // an extra reference left behind.
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

}  // namespace halvo::proxy
