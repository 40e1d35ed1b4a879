/*
 * One function asks the agent for the device's state, the other words that record as a single
 * line. The time and the last error are added only when the record holds them.
 */
#include "cli/cmd/device_status.h"

#include "cli/cmd/format.h"
#include "common/control_escape.h"

namespace halvo::cli {

Result<std::optional<DeviceStatus>> GetDeviceStatus(CommandEnv& env) {
  auto answer = env.Client().GetDeviceWithResponse(env.Ctx());
  if (!answer) return answer.error();
  // A successful result that holds nothing keeps this case apart from the transport error above.
  if (answer->StatusCode() != 200 || !answer->JSON200) return std::optional<DeviceStatus>{};
  return std::optional<DeviceStatus>(*answer->JSON200);
}

std::string DeviceProblemText(const DeviceStatus& status) {
  if (status.Reachable) return "";
  std::string text = "device not reachable";
  if (status.Since) text += " since " + rfc3339Local(*status.Since);
  // The error came from outside: no control character reaches the terminal.
  if (status.LastError) text += ": " + EscapeControlCharacters(*status.LastError);
  return text;
}

}  // namespace halvo::cli
