// The agent's settings from its command line and environment. parseArgs
// fills the process-wide value once, before any task exists; start-up hands
// it on, and the services take what they need of it as options.
#pragma once

#include <string>

namespace halvo {

inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kModuleName = "halvo-client-backup";
inline constexpr const char* kDefaultDeviceHost = "halvo.local";

struct Settings {
  std::string ClientID;
  std::string ClientName;
  std::string ClientType;
  std::string LocalPort = "3721";
  std::string DeviceHost = kDefaultDeviceHost;
  std::string DeviceGatewayPort = "80";
  std::string DeviceInfoPort = "9527";
  std::string DeviceAuthentication;
  std::string ConfigFolder;
  std::string LogFolder;
  int scanThrottling = 4;
  int transferThrottling = 4;
  // HALVO_CLIENT_BACKUP_UPLOAD_LIMIT as given (empty when unset): the upload
  // limit at start, checked when the limiter takes it.
  std::string uploadLimit;
};

// The process-wide settings, for parseArgs and the program's main only.
Settings& AgentSettings();

// Build identification, "unknown" unless the build sets them.
const char* BuildCommit();
const char* BuildDate();

}  // namespace halvo
