// The device's identity: the `hash` its device-info service answers.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace halvo::device_sim {

// Reads the hash kept in `stateDir`/device_hash, or creates it once (32
// random lowercase hex digits, written atomically) when the file is missing.
// A file with anything else in it is an error: the device must not silently
// become another device.
Result<std::string> LoadOrCreateDeviceHash(const std::filesystem::path& stateDir);

}  // namespace halvo::device_sim
