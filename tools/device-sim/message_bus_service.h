// The device's message bus: registered event and action types and published
// events. Every published event is also appended as one JSON line to the
// event log file, so scripts and tests can follow what clients reported.
//
// Thread-safe. The type tables and the recent-events list each have their
// own lock, held only for the table access; the log file has a lock of its
// own so lines never interleave.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <chrono>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "reply.h"

namespace halvo::device_sim {

class MessageBusService {
 public:
  // Opens (creating or appending to) the event log.
  static Result<std::unique_ptr<MessageBusService>> Open(const std::filesystem::path& eventLog);
  MessageBusService(const MessageBusService&) = delete;
  MessageBusService& operator=(const MessageBusService&) = delete;

  // Body: a JSON array of EventType. A type registered again replaces the
  // earlier one, so a client that retries its registration gets 200.
  Reply RegisterEventTypes(std::string_view body) { return Register(eventTypes_, body); }
  // All types, those of one source, or one type (404 when unknown).
  Reply GetEventTypes(const std::optional<std::string>& sourceId, const std::optional<std::string>& name) const {
    return List(eventTypes_, sourceId, name);
  }
  Reply RegisterActionTypes(std::string_view body) { return Register(actionTypes_, body); }
  Reply GetActionTypes(const std::optional<std::string>& sourceId, const std::optional<std::string>& name) const {
    return List(actionTypes_, sourceId, name);
  }

  // Body: a JSON object of string values. Answers the Event with its uuid and
  // timestamp. Events of types nobody registered are accepted too: the bus
  // is a development stand-in and must not lose what a client reports.
  Reply PublishEvent(const std::string& sourceId, const std::string& name, std::string_view body);
  // Fault: every publication is answered only after `delay`, as a busy bus
  // answers (set before the routes serve).
  void SetPublishDelay(std::chrono::milliseconds delay) { publishDelay_ = delay; }
  // The recent events of a source (the last kRecentEvents of all), oldest
  // first, only those named in `names` when it is not empty. A plain JSON
  // answer in place of the subscription stream.
  Reply GetEvents(const std::string& sourceId, const std::vector<std::string>& names) const;

  static constexpr size_t kRecentEvents = 10000;

 private:
  using TypeTable = Guarded<std::map<std::pair<std::string, std::string>, nlohmann::json>>;
  explicit MessageBusService(UniqueFd logFd) : logFd_(std::move(logFd)) {}
  static Reply Register(TypeTable& table, std::string_view body);
  static Reply List(const TypeTable& table, const std::optional<std::string>& sourceId,
                    const std::optional<std::string>& name);
  std::string NewUuid();
  Result<void> AppendToLog(const std::string& line);

  TypeTable eventTypes_;
  TypeTable actionTypes_;
  Guarded<std::deque<nlohmann::json>> recent_;
  Guarded<std::mt19937_64> random_;
  std::mutex logMu_;
  UniqueFd logFd_;
  std::chrono::milliseconds publishDelay_{0};
};

}  // namespace halvo::device_sim
