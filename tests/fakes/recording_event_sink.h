// An EventSink that records every event with the properties it would carry,
// taken at the moment of publishing.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/backup/event_sink.h"
#include "agent/events/property_map.h"

namespace halvo::testing {

struct RecordedEvent {
  std::string name;
  std::map<std::string, std::string> properties;
};

// Turns each published event into a name and a merged property map, and appends it to one list
// under mu_. Both publishing methods end in Record, so a test can't tell from the list which was
// called. Readers work on copies, in the order of recording.
class RecordingEventSink : public EventSink {
 public:
  void Publish(const Context& ctx, const message_bus::EventType& type,
               std::map<std::string, std::string> extra) override {
    Record(ctx, type, std::move(extra));
  }
  void PublishNow(const Context& ctx, const message_bus::EventType& type,
                  std::map<std::string, std::string> extra) override {
    Record(ctx, type, std::move(extra));
  }

  std::vector<RecordedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // Iterates over the copy from Events(), which takes mu_ itself; locking here as well would
    // deadlock, since std::mutex isn't recursive.
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }
  std::vector<RecordedEvent> Named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  void Record(const Context& ctx, const message_bus::EventType& type, std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> props;
    if (auto map = PropertyMapFromContext(ctx)) {
      for (const auto& [k, v] : map->Snapshot()) props[k] = PropertyText(v);
    }
    // Applied after the context's properties so that extra wins: a context with cid=1 and an extra
    // cid=2 records cid=2. Without a property map in the context, extra is all there is.
    for (auto& [k, v] : extra) props[k] = v;
    std::lock_guard lock(mu_);
    events_.push_back({type.Name, std::move(props)});
  }

  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace halvo::testing
