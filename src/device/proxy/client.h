// The agent's client of the device backup service (under the gateway's
// /v2/files): folder backups and client heartbeats.
//
// A constructed client is not changed afterwards and may be used from any
// thread (backup runs, the heartbeat and the status listing share one);
// each call owns its request and answer. A non-2xx answer is no error here:
// callers judge StatusCode() and the slots.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client_base.h"
#include "apiclient/response.h"
#include "device/proxy/records.h"

namespace halvo::proxy {

using apiclient::ClientOption;
using apiclient::HttpRequest;
using apiclient::HttpResponse;
using apiclient::RequestEditorFn;

// Query parameters; an unset member sends nothing.
struct DeleteFolderBackupParams {
  // An empty string is a set value and not the same as an unset member, so reset the optional
  // itself to leave the folder out.
  std::optional<std::string> ClientFolderPath;  // client_folder_path
};
// It has the same single member as DeleteFolderBackupParams but is a type of its own, so the
// parameters of a listing cannot be passed to a deletion by mistake.
struct GetFolderBackupsByClientIDParams {
  std::optional<std::string> ClientFolderPath;  // client_folder_path
};
struct RunFolderBackupParams {
  // Three states: unset, false and true. A set false is not the same as unset, so assign the
  // member only when the choice is to be stated.
  std::optional<bool> PrepareOnly;  // prepare_only
};
// The folder and the outcome travel as parameters because this operation takes no body;
// RunFolderBackup instead names its folder in FolderBackup::ClientFolderPath.
struct CompleteFolderBackupParams {
  std::optional<std::string> ClientFolderPath;  // client_folder_path
  // Testing the member as a condition asks whether it is set, not whether the backup succeeded: a
  // set false is truthy as an optional. Dereference it to get the outcome.
  std::optional<bool> Success;                  // success
};

// Nothing is typed for a 404 here; such an answer can be told only by its status. A filled JSON200
// may still have no Data, so both levels need a check before the map is read.
struct GetAllFolderBackupsResponse : apiclient::ResponseBase {
  std::optional<AllFolderBackupsOK> JSON200;
  std::optional<BaseResponse> JSON500;
};
// Success brings a BaseResponse, so there is a message at most and no record of what was deleted.
struct DeleteFolderBackupResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON500;
};
// Data here is one flat list of records, whereas GetAllFolderBackupsResponse has a map whose
// values are such lists.
struct GetFolderBackupsByClientIDResponse : apiclient::ResponseBase {
  std::optional<FolderBackupsOK> JSON200;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON500;
};
// This is the operation with a 400 slot, and it has none for 404. The record in JSON200 can carry
// inventories with very many entries, so move it out of the answer or refer to it instead of
// copying it.
struct RunFolderBackupResponse : apiclient::ResponseBase {
  std::optional<FolderBackupOK> JSON200;
  std::optional<BaseResponse> JSON400;
  std::optional<BaseResponse> JSON500;
};
// The 200 slot has the same envelope as RunFolderBackupResponse, so code that reads a FolderBackup
// from one answer works for the other.
struct CompleteFolderBackupResponse : apiclient::ResponseBase {
  std::optional<FolderBackupOK> JSON200;
  std::optional<BaseResponse> JSON404;
  std::optional<BaseResponse> JSON500;
};
// The time sits behind three optionals: JSON200, then its Data, then LastHeartbeat. Check each in
// turn, since an answer of status 200 may lack the inner two.
struct GetHeartbeatResponse : apiclient::ResponseBase {
  std::optional<HeartbeatOK> JSON200;
  std::optional<BaseResponse> JSON404;
};
// Only status 200 has a slot. For other statuses there is no typed message, and the caller has the
// status to go by.
struct SendHeartbeatResponse : apiclient::ResponseBase {
  std::optional<BaseResponse> JSON200;
};

// Request builders: the unsent request, or the error of a bad server URL.
Result<HttpRequest> NewGetAllFolderBackupsRequest(const std::string& server);
// The client ID is an argument of its own because it is required, while the members of the
// parameter struct may all be unset.
Result<HttpRequest> NewDeleteFolderBackupRequest(const std::string& server, const std::string& clientID,
                                                 const DeleteFolderBackupParams& params);
// Takes the ID and parameters in the same order as the delete builder; the distinct parameter
// types keep the two calls apart.
Result<HttpRequest> NewGetFolderBackupsByClientIDRequest(const std::string& server, const std::string& clientID,
                                                         const GetFolderBackupsByClientIDParams& params);
// Takes the record itself, by reference, so its inventories are not copied just to be passed in.
Result<HttpRequest> NewRunFolderBackupRequest(const std::string& server, const std::string& clientID,
                                              const RunFolderBackupParams& params, const FolderBackup& body);
// For a body that is already text: the caller names its content type. The text is taken by value,
// so a large one should be moved in.
Result<HttpRequest> NewRunFolderBackupRequestWithBody(const std::string& server, const std::string& clientID,
                                                      const RunFolderBackupParams& params,
                                                      const std::string& contentType, std::string body);
// No body argument: what the device is told about the finished run has to fit in the client ID and
// the parameters.
Result<HttpRequest> NewCompleteFolderBackupRequest(const std::string& server, const std::string& clientID,
                                                   const CompleteFolderBackupParams& params);
// The two heartbeat builders have identical signatures, so the compiler will not notice if one is
// used in place of the other.
Result<HttpRequest> NewGetHeartbeatRequest(const std::string& server, const std::string& clientID);
Result<HttpRequest> NewSendHeartbeatRequest(const std::string& server, const std::string& clientID);

// The parsers take the raw answer by value; move it in, as its body may be large. A failed Result
// is a different thing from a failed status: a 500 can still come back as a value with its slot
// filled.
Result<GetAllFolderBackupsResponse> ParseGetAllFolderBackupsResponse(HttpResponse raw);
Result<DeleteFolderBackupResponse> ParseDeleteFolderBackupResponse(HttpResponse raw);
Result<GetFolderBackupsByClientIDResponse> ParseGetFolderBackupsByClientIDResponse(HttpResponse raw);
// Serves both ways of sending a run, with a typed record or with ready text, since the answer has
// the same form.
Result<RunFolderBackupResponse> ParseRunFolderBackupResponse(HttpResponse raw);
Result<CompleteFolderBackupResponse> ParseCompleteFolderBackupResponse(HttpResponse raw);
Result<GetHeartbeatResponse> ParseGetHeartbeatResponse(HttpResponse raw);
Result<SendHeartbeatResponse> ParseSendHeartbeatResponse(HttpResponse raw);

// The raw operations: build, apply editors, send; the raw answer or error.
class ClientInterface {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~ClientInterface() = default;
  // Default arguments follow the static type of the object expression, not the override that runs.
  // Keep the `= {}` here equal to the one in Client, or the same call would carry different
  // editors depending on the pointer's type.
  virtual Result<HttpResponse> CompleteFolderBackup(const Context& ctx, const std::string& clientID,
                                                    const CompleteFolderBackupParams& params,
                                                    std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> DeleteFolderBackup(const Context& ctx, const std::string& clientID,
                                                  const DeleteFolderBackupParams& params,
                                                  std::vector<RequestEditorFn> editors = {}) = 0;
  // The one folder operation without a client ID, as it covers all clients.
  virtual Result<HttpResponse> GetAllFolderBackups(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetFolderBackupsByClientID(const Context& ctx, const std::string& clientID,
                                                          const GetFolderBackupsByClientIDParams& params,
                                                          std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetHeartbeat(const Context& ctx, const std::string& clientID,
                                            std::vector<RequestEditorFn> editors = {}) = 0;
  // The record is only borrowed, so it must stay alive and unchanged until the call returns.
  virtual Result<HttpResponse> RunFolderBackup(const Context& ctx, const std::string& clientID,
                                               const RunFolderBackupParams& params, const FolderBackup& body,
                                               std::vector<RequestEditorFn> editors = {}) = 0;
  // Has its own name and is not an overload of RunFolderBackup, so a string can never be picked
  // where a record was meant.
  virtual Result<HttpResponse> RunFolderBackupWithBody(const Context& ctx, const std::string& clientID,
                                                       const RunFolderBackupParams& params,
                                                       const std::string& contentType, std::string body,
                                                       std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> SendHeartbeat(const Context& ctx, const std::string& clientID,
                                             std::vector<RequestEditorFn> editors = {}) = 0;
};

// Implements the raw operations on top of a ClientBase. Each method is marked `override`, so a
// signature changed in ClientInterface alone stops the build here.
class Client : public ClientInterface {
 public:
  // The base must be fully configured before it is handed over: it is moved in, and the class
  // offers no way to alter it later.
  explicit Client(apiclient::ClientBase base) : base_(std::move(base)) {}
  // The reference is valid only as long as this Client lives.
  const apiclient::ClientBase& Base() const { return base_; }

  Result<HttpResponse> CompleteFolderBackup(const Context& ctx, const std::string& clientID,
                                            const CompleteFolderBackupParams& params,
                                            std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> DeleteFolderBackup(const Context& ctx, const std::string& clientID,
                                          const DeleteFolderBackupParams& params,
                                          std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetAllFolderBackups(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetFolderBackupsByClientID(const Context& ctx, const std::string& clientID,
                                                  const GetFolderBackupsByClientIDParams& params,
                                                  std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetHeartbeat(const Context& ctx, const std::string& clientID,
                                    std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> RunFolderBackup(const Context& ctx, const std::string& clientID,
                                       const RunFolderBackupParams& params, const FolderBackup& body,
                                       std::vector<RequestEditorFn> editors = {}) override;
  // The content type is borrowed while the body is owned by the call, so the caller's text is free
  // for reuse after a move or copy.
  Result<HttpResponse> RunFolderBackupWithBody(const Context& ctx, const std::string& clientID,
                                               const RunFolderBackupParams& params, const std::string& contentType,
                                               std::string body, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> SendHeartbeat(const Context& ctx, const std::string& clientID,
                                     std::vector<RequestEditorFn> editors = {}) override;

 private:
  // The object's only state. Threads share it without a lock, so a member that calls modify would
  // need its own synchronisation.
  apiclient::ClientBase base_;
};

// Gives a shared pointer because several users may hold one client, and a Result because
// construction can fail. Check the Result before taking the pointer.
Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options = {});

// The typed operations. BackupService holds its client through this
// interface, so tests can give it a fake device.
class ClientWithResponsesInterface {
 public:
  // Needed because holders own the typed client through this interface.
  virtual ~ClientWithResponsesInterface() = default;
  // An error means there is no typed answer at all. A device that answers 404 gives a value
  // instead, with the matching slot to look at, so callers need both checks.
  virtual Result<CompleteFolderBackupResponse> CompleteFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const CompleteFolderBackupParams& params,
      std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<DeleteFolderBackupResponse> DeleteFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const DeleteFolderBackupParams& params,
      std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<GetAllFolderBackupsResponse> GetAllFolderBackupsWithResponse(
      const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<GetFolderBackupsByClientIDResponse> GetFolderBackupsByClientIDWithResponse(
      const Context& ctx, const std::string& clientID, const GetFolderBackupsByClientIDParams& params,
      std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<GetHeartbeatResponse> GetHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                                std::vector<RequestEditorFn> editors = {}) = 0;
  // Returns the same type as RunFolderBackupWithResponse; only the form of the request body
  // differs.
  virtual Result<RunFolderBackupResponse> RunFolderBackupWithBodyWithResponse(
      const Context& ctx, const std::string& clientID, const RunFolderBackupParams& params,
      const std::string& contentType, std::string body, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<RunFolderBackupResponse> RunFolderBackupWithResponse(const Context& ctx, const std::string& clientID,
                                                                      const RunFolderBackupParams& params,
                                                                      const FolderBackup& body,
                                                                      std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<SendHeartbeatResponse> SendHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                                  std::vector<RequestEditorFn> editors = {}) = 0;
};

// Depends on ClientInterface and not on Client, so the raw layer can be replaced as well, for
// example to feed prepared answers to the parsers.
class ClientWithResponses : public ClientWithResponsesInterface {
 public:
  // The pointer must not be null: Raw() dereferences it without a check.
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}

  // The raw operations.
  ClientInterface& Raw() { return *client_; }

  Result<CompleteFolderBackupResponse> CompleteFolderBackupWithResponse(
      const Context& ctx, const std::string& clientID, const CompleteFolderBackupParams& params,
      std::vector<RequestEditorFn> editors = {}) override;
  Result<DeleteFolderBackupResponse> DeleteFolderBackupWithResponse(const Context& ctx, const std::string& clientID,
                                                                    const DeleteFolderBackupParams& params,
                                                                    std::vector<RequestEditorFn> editors = {}) override;
  Result<GetAllFolderBackupsResponse> GetAllFolderBackupsWithResponse(
      const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<GetFolderBackupsByClientIDResponse> GetFolderBackupsByClientIDWithResponse(
      const Context& ctx, const std::string& clientID, const GetFolderBackupsByClientIDParams& params,
      std::vector<RequestEditorFn> editors = {}) override;
  Result<GetHeartbeatResponse> GetHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                        std::vector<RequestEditorFn> editors = {}) override;
  Result<RunFolderBackupResponse> RunFolderBackupWithBodyWithResponse(
      const Context& ctx, const std::string& clientID, const RunFolderBackupParams& params,
      const std::string& contentType, std::string body, std::vector<RequestEditorFn> editors = {}) override;
  Result<RunFolderBackupResponse> RunFolderBackupWithResponse(const Context& ctx, const std::string& clientID,
                                                              const RunFolderBackupParams& params,
                                                              const FolderBackup& body,
                                                              std::vector<RequestEditorFn> editors = {}) override;
  Result<SendHeartbeatResponse> SendHeartbeatWithResponse(const Context& ctx, const std::string& clientID,
                                                          std::vector<RequestEditorFn> editors = {}) override;

 private:
  // Shared ownership keeps the raw client alive for as long as a wrapper uses it. Copies of the
  // wrapper refer to the same raw client, so that client must itself allow concurrent calls.
  std::shared_ptr<ClientInterface> client_;
};

// NewClient wrapped; its error is returned unchanged. The agent passes the
// gateway URL followed by "/v2/files" and no options.
Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options = {});

}  // namespace halvo::proxy
