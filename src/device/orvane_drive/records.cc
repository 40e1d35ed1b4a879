/*
 * Maps the device description and the message record to and from JSON. Each member of both is
 * optional: one without a value is left out when writing, and reading insists only on an object,
 * not on any particular key.
 */
#include "device/orvane_drive/records.h"

namespace halvo::orvane_drive {

using json::ReadOptional;
using json::RequireObject;

namespace {
template <typename T>
void Put(json::Value& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}
}  // namespace

// Keys go in ascending order; device_name precedes devicemodel because '_' sorts before 'm'.
void to_json(json::Value& j, const DriveInfo& d) {
  j = json::Value::object();
  Put(j, "device_name", d.DeviceName);
  Put(j, "devicemodel", d.Devicemodel);
  Put(j, "hash", d.Hash);
  Put(j, "initialized", d.Initialized);
  Put(j, "lan_ipv4", d.LanIpv4);
  Put(j, "os_version", d.OsVersion);
  Put(j, "port", d.Port);
}

void from_json(const json::Value& j, DriveInfo& d) {
  RequireObject(j);
  ReadOptional(j, "device_name", d.DeviceName);
  ReadOptional(j, "devicemodel", d.Devicemodel);
  ReadOptional(j, "hash", d.Hash);
  ReadOptional(j, "initialized", d.Initialized);
  ReadOptional(j, "lan_ipv4", d.LanIpv4);
  ReadOptional(j, "os_version", d.OsVersion);
  ReadOptional(j, "port", d.Port);
}

void to_json(json::Value& j, const BaseResponse& r) {
  j = json::Value::object();
  Put(j, "message", r.Message);
}

void from_json(const json::Value& j, BaseResponse& r) {
  RequireObject(j);
  ReadOptional(j, "message", r.Message);
}

}  // namespace halvo::orvane_drive
