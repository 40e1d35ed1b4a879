// Points in time as the device writes them on the wire.
#pragma once

#include <chrono>
#include <string>

namespace halvo::device_sim {

// RFC 3339 in UTC with microseconds: "2024-05-01T10:00:00.123456Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace halvo::device_sim
