// The agent's client of the device-info service: GET / for the device's
// description (its `hash` is the DeviceID) and three health operations that
// hand back the raw answer.
//
// A constructed client is not changed afterwards and may be used from any
// thread; each call owns its request and answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client_base.h"
#include "apiclient/response.h"
#include "device/orvane_drive/records.h"

namespace halvo::orvane_drive {

using apiclient::ClientOption;
using apiclient::HttpRequest;
using apiclient::HttpResponse;
using apiclient::RequestEditorFn;

struct GetDriveInfoResponse : apiclient::ResponseBase {
  std::optional<DriveInfo> JSON200;
  std::optional<BaseResponse> JSON500;
};

Result<HttpRequest> NewGetDriveInfoRequest(const std::string& server);
Result<HttpRequest> NewGetHealthlogsRequest(const std::string& server);
Result<HttpRequest> NewGetHealthPortsRequest(const std::string& server);
Result<HttpRequest> NewGetHealthServicesRequest(const std::string& server);

Result<GetDriveInfoResponse> ParseGetDriveInfoResponse(HttpResponse raw);

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual Result<HttpResponse> GetDriveInfo(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetHealthPorts(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetHealthServices(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
  virtual Result<HttpResponse> GetHealthlogs(const Context& ctx, std::vector<RequestEditorFn> editors = {}) = 0;
};

class Client : public ClientInterface {
 public:
  explicit Client(apiclient::ClientBase base) : base_(std::move(base)) {}
  const apiclient::ClientBase& Base() const { return base_; }

  Result<HttpResponse> GetDriveInfo(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetHealthPorts(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetHealthServices(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;
  Result<HttpResponse> GetHealthlogs(const Context& ctx, std::vector<RequestEditorFn> editors = {}) override;

 private:
  apiclient::ClientBase base_;
};

Result<std::shared_ptr<Client>> NewClient(const std::string& server, std::vector<ClientOption> options = {});

// The typed calls, as an interface so that start-up can be tested with a fake
// device.
class ClientWithResponsesInterface {
 public:
  virtual ~ClientWithResponsesInterface() = default;
  virtual Result<GetDriveInfoResponse> GetDriveInfoWithResponse(const Context& ctx,
                                                                std::vector<RequestEditorFn> editors = {}) = 0;
};

class ClientWithResponses : public ClientWithResponsesInterface {
 public:
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client) : client_(std::move(client)) {}

  // The raw operations.
  ClientInterface& Raw() { return *client_; }

  Result<GetDriveInfoResponse> GetDriveInfoWithResponse(const Context& ctx,
                                                        std::vector<RequestEditorFn> editors = {}) override;

 private:
  std::shared_ptr<ClientInterface> client_;
};

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(const std::string& server,
                                                                    std::vector<ClientOption> options = {});

}  // namespace halvo::orvane_drive
