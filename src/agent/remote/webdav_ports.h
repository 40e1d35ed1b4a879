// The port of each device's WebDAV endpoint, as the last successful server
// check named it, kept in the agent's own state (section "webdav_port",
// device ID -> port) so that the device's copy can be read back between
// runs and after a restart. Thread-safe, as AgentState is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/runtime/agent_state.h"
#include "common/result.h"

namespace halvo::remote {

inline constexpr const char* kWebDavPortSection = "webdav_port";

// Keeps the port the device's answer names. An answer without one (nothing
// to upload) or with one that is no port leaves the kept port as it was. A
// failed save is logged; the server check goes on either way.
void RememberWebDavPort(AgentState& state, const std::string& deviceID, const std::optional<std::string>& port);

// The kept port of the device, or the error "no WebDAV port known for this
// device yet: it is learned at the first backup run".
Result<uint16_t> KnownWebDavPort(const AgentState& state, const std::string& deviceID);

}  // namespace halvo::remote
