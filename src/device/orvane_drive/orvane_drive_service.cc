/*
 * Creates the device-info service from a URL by way of the typed client.
 */
#include "device/orvane_drive/orvane_drive_service.h"

namespace halvo::orvane_drive {

Result<std::shared_ptr<OrvaneDriveService>> NewOrvaneDriveService(const std::string& deviceInfoURL,
                                                                  std::vector<ClientOption> options) {
  // Placed ahead of the caller's options, so theirs follow it in the list.
  options.insert(options.begin(), apiclient::WithBaseURL(deviceInfoURL));
  auto client = NewClientWithResponses("", std::move(options));
  if (!client) return client.error();
  return std::make_shared<OrvaneDriveService>(std::move(*client));
}

}  // namespace halvo::orvane_drive
