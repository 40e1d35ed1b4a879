// The events waiting for the message bus, bounded in count and bytes.
//
// A bus that accepts connections and never answers must not make the agent
// grow: when the queue is full, progress events give way first (a queued
// progress event of the same run is replaced by the newer one, else the
// oldest queued progress event goes), then a new error event is refused; a
// run's begin and end events are always taken, so every run that began is
// seen to end. Events leave in the order they came, and one run's events one
// at a time: an event is handed out only once the run's previous one is
// Done, so a run's error events reach the bus before its end.
//
// An event is queued with the run's properties as they were when the run
// published it (EventOf copies them), so a slow bus cannot make the scan's
// event show the transfer's stage.
//
// Not thread-safe: its owner calls it under the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/context.h"
#include "agent/events/property_map.h"
#include "device/message_bus/client.h"

namespace halvo {

struct EventQueueLimits {
  size_t events = 10000;
  size_t bytes = 16u << 20;
};

struct QueuedEvent {
  // The run the event belongs to (its property map), for the order and the
  // drop count only: the event's texts are in `properties`.
  std::shared_ptr<PropertyMap> run;
  const message_bus::EventType* type = nullptr;
  // Everything the event carries: the run's map as it was when the event
  // was made, every value as text, with the event's own extras over it.
  std::map<std::string, std::string> properties;
};

// The event of `type` for the run `ctx` carries (if any), its map copied
// now, `extra` overriding equal keys.
QueuedEvent EventOf(const Context& ctx, const message_bus::EventType& type, std::map<std::string, std::string> extra);

// What a push did to the run the event belongs to, for the one log line per
// run about dropped events.
struct DroppedEvents {
  std::string clientFolderPath;
  uint64_t count = 0;
};

class BoundedEventQueue {
 public:
  explicit BoundedEventQueue(EventQueueLimits limits = {}) : limits_(limits) {}

  // Queues `event`, making room as the header says. When `event` ends a run
  // that lost events, returns that run's count (once per run).
  std::optional<DroppedEvents> Push(QueuedEvent event);
  // The oldest event whose run has none under way, or nothing when there is
  // no such event. The caller calls Done with it once it was sent.
  std::optional<QueuedEvent> Pop();
  void Done(const QueuedEvent& event);
  // Pop would hand out an event.
  bool Ready() const;

  size_t size() const { return queue_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    QueuedEvent event;
    size_t bytes;
  };
  bool Full(size_t adding) const;
  bool IsProgress(const Entry& e) const;
  // Makes room for `incoming`; false when it must be refused.
  bool MakeRoom(const Entry& incoming);
  void CountDrop(const Entry& e);

  EventQueueLimits limits_;
  std::deque<Entry> queue_;
  size_t bytes_ = 0;
  // Runs with an event handed out and not yet Done.
  std::unordered_map<std::shared_ptr<PropertyMap>, int> underWay_;
  // Runs that lost events, until their end event comes.
  std::unordered_map<std::shared_ptr<PropertyMap>, uint64_t> dropped_;
};

}  // namespace halvo
