// The records of GET and PUT /upload/limit: the upload limit shared by all
// uploads, as set and as in force now. Shared by the agent and the CLI.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace halvo {

struct UploadLimit {
  std::string Limit;                   // "08:00,2M 18:00,off", "5M" or "off"
  std::string InForce;                 // the entry's rate now: "2M" or "off"
  std::optional<int64_t> InForceRate;  // bytes per second; absent when off
  double CurrentRate = 0;              // bytes per second of all uploads over the last second

  bool operator==(const UploadLimit&) const = default;
};

// The body of PUT /upload/limit.
struct UploadLimitRequest {
  std::string Limit;
};

void to_json(nlohmann::json& j, const UploadLimit& r);
void from_json(const nlohmann::json& j, UploadLimit& r);
void to_json(nlohmann::json& j, const UploadLimitRequest& r);
void from_json(const nlohmann::json& j, UploadLimitRequest& r);

}  // namespace halvo
