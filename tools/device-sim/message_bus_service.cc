/*
 * Checks and stores registered types, and stamps, logs and remembers published events. Type
 * registration validates a whole body before touching its table. Publishing writes the log first
 * and the in-memory list second, so an event that GetEvents returns has already been written to
 * the log. Neither the types nor the recent events are reloaded from the log on opening, so both
 * start empty.
 */
#include "message_bus_service.h"

#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/errno_error.h"
#include "common/writer.h"
#include "wire_json.h"
#include "wire_time.h"

namespace halvo::device_sim {

namespace {

// Throws on a missing or mistyped key; Register turns the exception into a 400 with this text.
void RequireString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be a string");
}

// An explicit null counts as absent.
void RequireOptionalString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null() && !it->is_string()) {
    throw std::runtime_error(std::string("\"") + key + "\" must be a string");
  }
}

// An EventType or ActionType, reduced to its known keys.
nlohmann::json CheckedType(const nlohmann::json& item) {
  if (!item.is_object()) throw std::runtime_error("each type must be an object");
  RequireString(item, "name");
  RequireString(item, "sourceID");
  // Starts as an array so that a missing or null list is stored as [] and readers always find the
  // key.
  nlohmann::json properties = nlohmann::json::array();
  if (auto it = item.find("propertyTypeList"); it != item.end() && !it->is_null()) {
    if (!it->is_array()) throw std::runtime_error("\"propertyTypeList\" must be an array");
    for (const auto& p : *it) {
      if (!p.is_object()) throw std::runtime_error("each property type must be an object");
      RequireString(p, "name");
      RequireOptionalString(p, "description");
      RequireOptionalString(p, "example");
      nlohmann::json property = nlohmann::json::object();
      for (const char* key : {"description", "example"}) {
        // Null values are dropped, so a stored property holds each of these keys either as a
        // string or not at all.
        if (auto v = p.find(key); v != p.end() && !v->is_null()) property[key] = *v;
      }
      property["name"] = p.at("name");
      properties.push_back(std::move(property));
    }
  }
  return nlohmann::json{{"name", item.at("name")}, {"propertyTypeList", std::move(properties)}, {"sourceID", item.at("sourceID")}};
}

}  // namespace

Result<std::unique_ptr<MessageBusService>> MessageBusService::Open(const std::filesystem::path& eventLog) {
  // O_APPEND puts each write at the current end of the file, so lines from earlier runs are kept.
  UniqueFd fd(::open(eventLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return ErrnoError("open " + eventLog.string(), errno);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<MessageBusService> bus(new MessageBusService(std::move(fd)));
  std::random_device seed;
  // Joins two 32-bit draws into one 64-bit seed, the first in the upper half.
  bus->random_.With([&](auto& r) { r.seed((static_cast<uint64_t>(seed()) << 32) ^ seed()); });
  return bus;
}

// All or nothing: every item is checked before the lock is taken, so one bad type rejects the body
// and leaves the table as it was.
Reply MessageBusService::Register(TypeTable& table, std::string_view body) {
  std::vector<nlohmann::json> types;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_array()) return MessageReply(400, "invalid request body: expected a JSON array of types");
    for (const auto& item : j) types.push_back(CheckedType(item));
  } catch (const std::exception& e) {
    return MessageReply(400, std::string("invalid request body: ") + e.what());
  }
  table.With([&](auto& t) {
    for (auto& type : types) {
      // The key copies its strings before `type` is moved into the table. If a body names the same
      // source and type twice, the later item wins.
      std::pair<std::string, std::string> key{type["sourceID"].get<std::string>(), type["name"].get<std::string>()};
      t[std::move(key)] = std::move(type);
    }
  });
  return Reply{200, nlohmann::json::object()};
}

// An unknown single type is a 404, but an unknown source gives 200 with an empty list. A name
// without a source does not filter. Lists come in map order, by source and then name.
Reply MessageBusService::List(const TypeTable& table, const std::optional<std::string>& sourceId,
                              const std::optional<std::string>& name) {
  return table.With([&](const auto& t) {
    if (sourceId && name) {
      auto it = t.find({*sourceId, *name});
      if (it == t.end()) return MessageReply(404, "type not found");
      return Reply{200, it->second};
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, type] : t) {
      if (!sourceId || key.first == *sourceId) list.push_back(type);
    }
    return Reply{200, std::move(list)};
  });
}

// Both halves are drawn under one lock, because the generator's state is shared by concurrent
// publishers.
std::string MessageBusService::NewUuid() {
  auto [hi, lo] = random_.With([](auto& r) { return std::pair<uint64_t, uint64_t>(r(), r()); });
  // Replaces bits 12 to 15, the first digit of the third group: low bits 0xABCD become 0x4BCD.
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                       // version 4
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b: 0xFFFF becomes
  // 0xBFFF.
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);       // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

// Adds no line break itself; the caller must pass the complete line with its "\n".
Result<void> MessageBusService::AppendToLog(const std::string& line) {
  std::lock_guard lock(logMu_);
  if (auto written = FdWriter(logFd_.get()).Write(line); !written) return written.error().Wrap("append to the event log");
  return Ok();
}

Reply MessageBusService::PublishEvent(const std::string& sourceId, const std::string& name, std::string_view body) {
  // The delay is bounded by the option's own limit, so a stopping simulator
  // waits for it at most that long.
  if (publishDelay_.count() > 0) std::this_thread::sleep_for(publishDelay_);
  nlohmann::json properties;
  try {
    properties = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return MessageReply(400, std::string("invalid request body: ") + e.what());
  }
  if (!properties.is_object()) return MessageReply(400, "invalid request body: expected a JSON object of strings");
  for (const auto& [key, value] : properties.items()) {
    if (!value.is_string()) return MessageReply(400, "invalid request body: property \"" + key + "\" is not a string");
  }
  // The time is taken before the log lock, so with concurrent publishers the log's lines need not
  // be in timestamp order.
  nlohmann::json event{{"name", name},
                       {"properties", std::move(properties)},
                       {"sourceID", sourceId},
                       {"timestamp", Rfc3339Utc(std::chrono::system_clock::now())},
                       {"uuid", NewUuid()}};
  // On failure the client gets a 500 and the event is not added to the recent list.
  auto logged = AppendToLog(WireDump(event) + "\n");
  if (!logged) return MessageReply(500, logged.error().text());
  recent_.With([&](auto& r) {
    // Stores a copy, since the event itself is moved into the answer below.
    r.push_back(event);
    // Checked after the push, so the 10,001st event drops the oldest one.
    if (r.size() > kRecentEvents) r.pop_front();
  });
  return Reply{200, std::move(event)};
}

// Matches are copied under the lock. Reading keys of a const event requires them to exist, which
// holds because PublishEvent sets "sourceID" and "name" on every event it stores.
Reply MessageBusService::GetEvents(const std::string& sourceId, const std::vector<std::string>& names) const {
  return recent_.With([&](const std::deque<nlohmann::json>& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : r) {
      if (event["sourceID"] != sourceId) continue;
      if (!names.empty() && std::find(names.begin(), names.end(), event["name"].get<std::string>()) == names.end()) continue;
      list.push_back(event);
    }
    return Reply{200, std::move(list)};
  });
}

}  // namespace halvo::device_sim
