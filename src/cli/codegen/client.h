// The CLI's client of the agent's local control API: GET, POST and DELETE
// /backup, PUT /device/auth, GET /backup/errors and GET and PUT
// /upload/limit, in the shared generated-client scheme.
//
// A constructed client is not changed afterwards and may be used from any
// thread; each call owns its request and answer. A non-2xx answer is no
// error here: callers look at StatusCode(), the slots and Body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client_base.h"
#include "apiclient/http.h"
#include "apiclient/response.h"
#include "common/context.h"
#include "common/result.h"
#include "records/backup_errors.h"
#include "records/device_status.h"
#include "records/folder_backup.h"
#include "records/upload_limit.h"

namespace halvo::codegen {

using apiclient::ClientOption;
using apiclient::HttpRequest;
using apiclient::HttpResponse;
using apiclient::RequestEditorFn;

// Three states reach the agent differently: nullopt sends no query at all, while true and false
// are each written out.
struct GetBackupsParams {
  // Query "full", sent only when present.
  std::optional<bool> Full;
};

// A plain string instead of an optional, because the request has to name the folder whose backup
// is to stop.
struct StopBackupParams {
  // Query "client_folder_path", always sent, also when empty.
  std::string ClientFolderPath;
};

// Unlike the other bodies this one is not encoded by json::Marshal. NewUpdateAccessTokenRequest
// writes the object itself, so a field added here is not sent until that builder writes it too.
struct UpdateAccessTokenJSONRequestBody {
  std::string Token;  // JSON key "token"
};

// Has the same member as StopBackupParams but is a separate type, so the compiler keeps the
// parameters of the two calls apart.
struct GetBackupErrorsParams {
  // Query "client_folder_path", always sent.
  std::string ClientFolderPath;
};

// Each slot belongs to the status in its name and is empty unless an answer with that status was
// decoded into it. Test a slot before reading it; the status alone does not promise a value.
struct GetBackupsResponse : apiclient::ResponseBase {
  std::optional<FolderBackupsOK> JSON200;
  std::optional<BaseResponse> JSON500;
};

// Success and failure share the type BaseResponse here, so the slot that is filled, not its type,
// tells how the start went.
struct StartBackupResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON500;
};

// The 404 slot sets an unsuccessful lookup apart from a 500, which a caller may want to report
// differently.
struct StopBackupResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON500;
};

// Has no slot for any 4xx status; such an answer has to be read from the base's status and Body.
struct UpdateAccessTokenResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
  std::optional<BaseResponse> JSON500;
};

// Despite its type's name, JSON200 is the successful result: the recorded errors of a backup. A
// failure of this request itself lands in JSON404 or JSON500.
struct GetBackupErrorsResponse : apiclient::ResponseBase {
  std::optional<BackupErrors> JSON200;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON500;
};

// JSON200 has the same type as in SetUploadLimitResponse, which lets the `limit` command print
// both answers with one function.
struct GetUploadLimitResponse : apiclient::ResponseBase {
  std::optional<UploadLimit> JSON200;
  std::optional<BaseResponse> JSON500;
};

// Returns the limit after the change as well, so a caller needs no second request to show it.
struct SetUploadLimitResponse : apiclient::ResponseBase {
  std::optional<UploadLimit> JSON200;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON500;
};

// A status without a slot, such as 404, leaves both members empty.
struct GetDeviceResponse : apiclient::ResponseBase {
  std::optional<DeviceStatus> JSON200;
  std::optional<BaseResponse> JSON500;
};

// Request builders: the unsent request, or the error of a bad server URL.
Result<HttpRequest> NewGetBackupsRequest(const std::string& server, const GetBackupsParams& params);
// Can also fail when the body does not encode as JSON, before the server address is looked at.
Result<HttpRequest> NewStartBackupRequest(const std::string& server, const FolderBackup& body);
// For a body that is encoded already; the caller answers for its matching contentType.
Result<HttpRequest> NewStartBackupRequestWithBody(const std::string& server, const std::string& contentType,
                                                  std::string body);
Result<HttpRequest> NewStopBackupRequest(const std::string& server, const StopBackupParams& params);
// Produces the JSON form and then uses the WithBody builder below, so a change of path is made
// only there.
Result<HttpRequest> NewUpdateAccessTokenRequest(const std::string& server, const UpdateAccessTokenJSONRequestBody& body);
Result<HttpRequest> NewUpdateAccessTokenRequestWithBody(const std::string& server, const std::string& contentType,
                                                        std::string body);
Result<HttpRequest> NewGetBackupErrorsRequest(const std::string& server, const GetBackupErrorsParams& params);
// This and the next builder take only the address, so a bad address is the one input that can make
// them fail.
Result<HttpRequest> NewGetDeviceRequest(const std::string& server);
Result<HttpRequest> NewGetUploadLimitRequest(const std::string& server);
// Has no WithBody partner: a limit can be sent only as an UploadLimitRequest.
Result<HttpRequest> NewSetUploadLimitRequest(const std::string& server, const UploadLimitRequest& body);

// Parsers: read the raw answer into the typed one; a matching slot that does
// not decode is an error.
Result<GetBackupsResponse> ParseGetBackupsResponse(HttpResponse raw);
// The parsers take the raw answer by value and move its contents into the result, so a caller
// should move it in and read Body from the result afterwards.
Result<StartBackupResponse> ParseStartBackupResponse(HttpResponse raw);
Result<StopBackupResponse> ParseStopBackupResponse(HttpResponse raw);
Result<UpdateAccessTokenResponse> ParseUpdateAccessTokenResponse(HttpResponse raw);
Result<GetBackupErrorsResponse> ParseGetBackupErrorsResponse(HttpResponse raw);
// Usable without a client, as all the parsers are: they are free functions that depend on nothing
// but the raw answer.
Result<GetDeviceResponse> ParseGetDeviceResponse(HttpResponse raw);
Result<GetUploadLimitResponse> ParseGetUploadLimitResponse(HttpResponse raw);
Result<SetUploadLimitResponse> ParseSetUploadLimitResponse(HttpResponse raw);

// The raw operations: build, apply editors, send; the raw answer or error.
class ClientInterface {
 public:
  // Needed because ClientWithResponses deletes its client through a pointer to this base class.
  virtual ~ClientInterface() = default;
  // Default arguments of virtual functions come from the static type of the call, not from the
  // overrider. The defaults here and in Client must therefore stay equal, or the same call would
  // differ between the two.
  virtual Result<HttpResponse> GetBackups(const Context& ctx, const GetBackupsParams& params,
                                          std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> StartBackup(const Context& ctx, const FolderBackup& body,
                                           std::vector<RequestEditorFn> editors = {}) = 0;
  // The raw interface offers a WithBody form for starting a backup and for the access token; the
  // typed wrapper does not repeat them.
  virtual Result<HttpResponse> StartBackupWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                                   std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> StopBackup(const Context& ctx, const StopBackupParams& params,
                                          std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> UpdateAccessToken(const Context& ctx, const UpdateAccessTokenJSONRequestBody& body,
                                                 std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> UpdateAccessTokenWithBody(const Context& ctx, const std::string& contentType,
                                                         std::string body,
                                                         std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetBackupErrors(const Context& ctx, const GetBackupErrorsParams& params,
                                               std::vector<RequestEditorFn> editors = {}) = 0;
  // An implementation for tests has to provide this and all the other operations, since every one
  // is pure virtual.
  virtual Result<HttpResponse> GetDevice(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetUploadLimit(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> SetUploadLimit(const Context& ctx, const UploadLimitRequest& body,
                                              std::vector<RequestEditorFn> editors = {}) = 0;
};

// The implementation that talks HTTP. Its operations differ only in the request builder they call;
// the sending is shared in Send.
class Client : public ClientInterface {
 public:
  // Takes a finished base and cannot fail; NewClient is the way in that checks the address and the
  // options and reports an error.
  explicit Client(apiclient::ClientBase base) : base_(std::move(base)) {}
  // Returns a reference into this client, valid only as long as the client lives.
  const apiclient::ClientBase& Base() const { return base_; }

  Result<HttpResponse> GetBackups(const Context& ctx, const GetBackupsParams& params,
                                  std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> StartBackup(const Context& ctx, const FolderBackup& body,
                                   std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> StartBackupWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                           std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> StopBackup(const Context& ctx, const StopBackupParams& params,
                                  std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> UpdateAccessToken(const Context& ctx, const UpdateAccessTokenJSONRequestBody& body,
                                         std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> UpdateAccessTokenWithBody(const Context& ctx, const std::string& contentType, std::string body,
                                                 std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetBackupErrors(const Context& ctx, const GetBackupErrorsParams& params,
                                       std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetDevice(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetUploadLimit(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> SetUploadLimit(const Context& ctx, const UploadLimitRequest& body,
                                      std::vector<RequestEditorFn> editors = {}) override;

 private:
  // Accepts the builder's Result unopened, so a request that could not be built turns into the
  // operation's error here.
  Result<HttpResponse> Send(const Context& ctx, Result<HttpRequest> req, const std::vector<RequestEditorFn>& editors);

  // Holds the server address that each builder is given, along with what apiclient::Send needs.
  apiclient::ClientBase base_;
};

// The address and options are handled before the object exists, so a returned pointer holds a
// client with a complete base.
Result<std::unique_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options = {});

// Adds decoding on top of the raw operations: every method runs the raw call of the same name and
// passes its answer to the matching parser. It keeps no state of its own besides the client.
class ClientWithResponses {
 public:
  // `client` must not be null, since Raw and the typed methods dereference it without a test.
  // Taking the interface lets another implementation stand in for Client.
  explicit ClientWithResponses(std::unique_ptr<ClientInterface> client) : client_(std::move(client)) {}

  // The raw operations.
  ClientInterface& Raw() { return *client_; }

  // Two tests are needed after each of these calls: the Result for a failed request or decode,
  // then StatusCode() for what the agent said.
  Result<GetBackupsResponse> GetBackupsWithResponse(const Context& ctx, const GetBackupsParams& params,
                                                    std::vector<RequestEditorFn> editors = {});
  Result<StartBackupResponse> StartBackupWithResponse(const Context& ctx, const FolderBackup& body,
                                                      std::vector<RequestEditorFn> editors = {});
  Result<StopBackupResponse> StopBackupWithResponse(const Context& ctx, const StopBackupParams& params,
                                                    std::vector<RequestEditorFn> editors = {});
  // Expects the bare token in the struct; the quoting and escaping happen in the request builder.
  Result<UpdateAccessTokenResponse> UpdateAccessTokenWithResponse(const Context& ctx,
                                                                  const UpdateAccessTokenJSONRequestBody& body,
                                                                  std::vector<RequestEditorFn> editors = {});
  Result<GetBackupErrorsResponse> GetBackupErrorsWithResponse(const Context& ctx, const GetBackupErrorsParams& params,
                                                              std::vector<RequestEditorFn> editors = {});
  Result<GetDeviceResponse> GetDeviceWithResponse(const Context& ctx, std::vector<RequestEditorFn> editors = {});
  Result<GetUploadLimitResponse> GetUploadLimitWithResponse(const Context& ctx,
                                                            std::vector<RequestEditorFn> editors = {});
  // The limit goes out as the text in the request struct, so "2M", "off" and a timetable all take
  // this one way.
  Result<SetUploadLimitResponse> SetUploadLimitWithResponse(const Context& ctx, const UploadLimitRequest& body,
                                                            std::vector<RequestEditorFn> editors = {});

 private:
  // Sole owner of the client; because of it this class can be moved but not copied.
  std::unique_ptr<ClientInterface> client_;
};

// NewClient wrapped; its error is returned unchanged.
Result<std::unique_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options = {});

}  // namespace halvo::codegen
