// The agent's handle on the device-info service, created once at start-up.
// It offers the client's operations unchanged. Thread-safe as the client is.
#pragma once

#include <memory>
#include <string>

#include "device/orvane_drive/client.h"

namespace halvo::orvane_drive {

class OrvaneDriveService {
 public:
  explicit OrvaneDriveService(std::shared_ptr<ClientWithResponsesInterface> client) : client_(std::move(client)) {}

  Result<GetDriveInfoResponse> GetDriveInfoWithResponse(const Context& ctx, std::vector<RequestEditorFn> editors = {}) {
    return client_->GetDriveInfoWithResponse(ctx, std::move(editors));
  }
  ClientWithResponsesInterface& Client() { return *client_; }

 private:
  std::shared_ptr<ClientWithResponsesInterface> client_;
};

// The service for the device-info URL (for example http://192.168.1.5:9527):
// the base URL becomes deviceInfoURL followed by "/", with no client-wide
// editors and the default sender.
Result<std::shared_ptr<OrvaneDriveService>> NewOrvaneDriveService(const std::string& deviceInfoURL,
                                                                  std::vector<ClientOption> options = {});

}  // namespace halvo::orvane_drive
