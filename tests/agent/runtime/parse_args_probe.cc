// Runs the agent's command-line processing and prints the settings it
// produced, so tests can check exit statuses, streams and values.
#include <cstdio>

#include "agent/runtime/parse_args.h"
#include "agent/runtime/settings.h"
#include "common/logger.h"

int main(int argc, char** argv) {
  halvo::parseArgs(argc, argv);
  const auto& s = halvo::AgentSettings();
  halvo::Log().Info("probe done");
  std::printf(
      "port=%s\nhost=%s\ngateway=%s\ninfo=%s\nauth=%s\nconfig=%s\nlog=%s\nscan=%d\ntransfer=%d\nupload_limit=%s\n",
      s.LocalPort.c_str(), s.DeviceHost.c_str(), s.DeviceGatewayPort.c_str(), s.DeviceInfoPort.c_str(),
      s.DeviceAuthentication.c_str(), s.ConfigFolder.c_str(), s.LogFolder.c_str(), s.scanThrottling,
      s.transferThrottling, s.uploadLimit.c_str());
  return 0;
}
