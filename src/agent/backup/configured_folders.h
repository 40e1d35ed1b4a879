// The device's configured folders, as the backup parts read them.
#pragma once

#include <string>
#include <vector>

#include "agent/runtime/config_store.h"

namespace halvo {

// The configured folders of the device, paused ones too unless
// `includePaused` is false; none (and an information line) when the device
// has no folder table.
std::vector<std::string> ConfiguredFolderPaths(const ConfigStore& config, const DeviceID& deviceID,
                                               bool includePaused);

// The information line for a device without a folder table.
void LogMissingDevice(const DeviceID& deviceID);

}  // namespace halvo
