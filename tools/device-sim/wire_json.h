// JSON text for the wire. Texts that came from a URL may hold bytes that are
// not UTF-8; they are written with U+FFFD in their place rather than making
// the encoder throw.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace halvo::device_sim {

inline std::string WireDump(const nlohmann::json& j, int indent = -1) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline bool IsValidUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace halvo::device_sim
