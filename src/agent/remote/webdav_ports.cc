#include "agent/remote/webdav_ports.h"

#include "agent/remote/transfer_port.h"
#include "common/logger.h"

namespace halvo::remote {

void RememberWebDavPort(AgentState& state, const std::string& deviceID, const std::optional<std::string>& port) {
  if (!port || port->empty()) return;
  auto parsed = ParseTransferPort(*port);
  if (!parsed) return;
  nlohmann::json section = state.Section(kWebDavPortSection).value_or(nlohmann::json::object());
  if (!section.is_object()) section = nlohmann::json::object();
  if (section.contains(deviceID) && section[deviceID] == *parsed) return;
  section[deviceID] = *parsed;
  if (auto saved = state.SetSection(kWebDavPortSection, std::move(section)); !saved) {
    Log().Error("%s", saved.error().text());
  }
}

Result<uint16_t> KnownWebDavPort(const AgentState& state, const std::string& deviceID) {
  auto section = state.Section(kWebDavPortSection);
  if (section && section->is_object()) {
    auto it = section->find(deviceID);
    if (it != section->end() && it->is_number_unsigned()) {
      auto port = it->get<uint64_t>();
      if (port >= 1 && port <= 65535) return static_cast<uint16_t>(port);
    }
  }
  return Error("no WebDAV port known for this device yet: it is learned at the first backup run");
}

}  // namespace halvo::remote
