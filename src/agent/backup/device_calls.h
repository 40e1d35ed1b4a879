// The device backup API's client, watched: every call's outcome tells the
// DeviceState whether the device answers. A call that cannot reach the
// device, or that the device answers with a server error (5xx), is a
// failure; any other answer shows the device is there. Cancelled calls say
// nothing. The heartbeat tells the DeviceState itself, so its calls are
// passed on unwatched.
//
// Thread-safe as the client it wraps.
#pragma once

#include <memory>

#include "agent/backup/device_state.h"
#include "device/proxy/client.h"

namespace halvo {

// `state` must outlive the returned client; a null `client` stays null.
std::shared_ptr<proxy::ClientWithResponsesInterface> WatchDeviceCalls(
    std::shared_ptr<proxy::ClientWithResponsesInterface> client, DeviceState* state);

}  // namespace halvo
