// The agent's process-wide settings: written once by ParseArgs before any
// task exists, then only read (without a lock).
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
};

// The process-wide settings.
Settings& AgentSettings();

// Build identification, "unknown" unless the build sets them.
const char* BuildCommit();
const char* BuildDate();

}  // namespace halvo
