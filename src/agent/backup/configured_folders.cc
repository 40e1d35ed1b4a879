#include "agent/backup/configured_folders.h"

#include "common/logger.h"

namespace halvo {

void LogMissingDevice(const DeviceID& deviceID) {
  Log().Info(
      "the deviceID is not found at client side: %s - either no backup has been added or client side settings might "
      "have been deleted for some reason",
      deviceID);
}

std::vector<std::string> ConfiguredFolderPaths(const ConfigStore& config, const DeviceID& deviceID,
                                               bool includePaused) {
  auto table = config.DeviceFolderTable(deviceID);
  if (!table) {
    LogMissingDevice(deviceID);
    return {};
  }
  std::vector<std::string> paths;
  for (const auto& [path, settings] : *table) {
    if (includePaused || !settings.Paused) paths.push_back(path);
  }
  return paths;
}

}  // namespace halvo
