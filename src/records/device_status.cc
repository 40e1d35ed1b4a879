/*
 * Converts the device's reachability record to JSON and back, leaving out the time and error
 * fields that are unset.
 */
#include "records/device_status.h"

#include "common/json/json.h"

namespace halvo {

using json::ReadOptional;
using json::RequireObject;
using json::WriteOptional;

void to_json(nlohmann::json& j, const DeviceStatus& s) {
  j = nlohmann::json::object();
  j["reachable"] = s.Reachable;
  WriteOptional(j, "since", s.Since);
  WriteOptional(j, "last_error", s.LastError);
  WriteOptional(j, "last_error_time", s.LastErrorTime);
}

void from_json(const nlohmann::json& j, DeviceStatus& s) {
  RequireObject(j);
  // A missing reachable becomes true, the struct's own default, so {} read into a fresh record
  // equals DeviceStatus{}.
  std::optional<bool> reachable;
  ReadOptional(j, "reachable", reachable);
  s.Reachable = reachable.value_or(true);
  ReadOptional(j, "since", s.Since);
  ReadOptional(j, "last_error", s.LastError);
  ReadOptional(j, "last_error_time", s.LastErrorTime);
}

}  // namespace halvo
