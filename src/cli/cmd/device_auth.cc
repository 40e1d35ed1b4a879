/*
 * Registers `device auth` and passes the given token to the agent in a request body. The action
 * runs inside WithClient, so the request uses that run's client and time limit.
 */
#include "cli/cmd/device_auth.h"

#include <memory>

#include "cli/cmd/answer.h"

namespace halvo::cli {

void AddDeviceAuthCommand(CommandTree& tree, CLI::App& deviceCmd) {
  // Shared with the action, which reads the token after parsing has filled it in.
  auto flags = std::make_shared<DeviceAuthFlags>();
  CLI::App* cmd = tree.AddCommand(deviceCmd, "auth", "update access token",
                                  WithClient([flags](CommandEnv& env) { return RunDeviceAuth(env, *flags); }));
  cmd->add_option("-a,--access-token", flags->AccessToken, "access token")->required();
}

Result<void> RunDeviceAuth(CommandEnv& env, const DeviceAuthFlags& flags) {
  codegen::UpdateAccessTokenJSONRequestBody body;
  body.Token = flags.AccessToken;
  auto answer = env.Client().UpdateAccessTokenWithResponse(env.Ctx(), body);
  if (!answer) return answer.error();
  // Any status but 200 fails the command, with the answer's status and body handed to
  // FailedAnswer.
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  return Ok();
}

}  // namespace halvo::cli
