// The answer of GET /device: whether the device answers the agent, since
// when, and the last failure seen. Shared by the agent and the CLI.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace halvo {

struct DeviceStatus {
  // True until a call to the device has failed, and again once one went
  // through.
  bool Reachable = true;
  // When the device began answering or stopped answering (seconds since the
  // Unix epoch); absent before the first call ended.
  std::optional<int64_t> Since;
  // The last failure seen, whenever it was, and when.
  std::optional<std::string> LastError;
  std::optional<int64_t> LastErrorTime;

  bool operator==(const DeviceStatus&) const = default;
};

void to_json(nlohmann::json& j, const DeviceStatus& s);
void from_json(const nlohmann::json& j, DeviceStatus& s);

}  // namespace halvo
