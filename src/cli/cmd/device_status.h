// The agent's view of the device (GET /device), for the commands that warn
// or report when it does not answer.
#pragma once

#include <optional>
#include <string>

#include "cli/cmd/command_env.h"
#include "records/device_status.h"

namespace halvo::cli {

// The device's state, or nothing when the agent does not say (an agent
// without the operation, or an answer that does not decode): the commands
// that use it then go on without it. A transport error is returned.
Result<std::optional<DeviceStatus>> GetDeviceStatus(CommandEnv& env);

// "device not reachable since 2024-03-01T15:02:07Z: <last error>"; empty
// when the device answers.
std::string DeviceProblemText(const DeviceStatus& status);

}  // namespace halvo::cli
