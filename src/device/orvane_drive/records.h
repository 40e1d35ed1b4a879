// The device-info service's wire records. Every member is optional and left
// out of the JSON when absent; unknown members are ignored on decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace halvo::orvane_drive {

struct DriveInfo {
  std::optional<std::string> DeviceName;        // device_name
  std::optional<std::string> Devicemodel;       // devicemodel
  std::optional<std::string> Hash;              // hash: the device's identity
  std::optional<bool> Initialized;              // initialized
  std::optional<std::vector<std::string>> LanIpv4;  // lan_ipv4
  std::optional<std::string> OsVersion;         // os_version
  std::optional<int32_t> Port;                  // port

  bool operator==(const DriveInfo&) const = default;
};

struct BaseResponse {
  std::optional<std::string> Message;  // message

  bool operator==(const BaseResponse&) const = default;
};

void to_json(json::Value& j, const DriveInfo& d);
void from_json(const json::Value& j, DriveInfo& d);
void to_json(json::Value& j, const BaseResponse& r);
void from_json(const json::Value& j, BaseResponse& r);

}  // namespace halvo::orvane_drive
