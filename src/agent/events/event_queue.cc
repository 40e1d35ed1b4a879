/*
 * Holds events until a sender takes them, dropping some when the count or byte limit is reached.
 * EventOf builds a self-contained event, Push stores it or counts it as lost, and Pop hands out
 * the oldest one whose run is free. Each Pop needs a matching Done, also after a failed send, or
 * that run's later events stay queued. The run's map pointer serves as the key for both the events
 * under way and the drop counts.
 */
#include "agent/events/event_queue.h"

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"

namespace halvo {

namespace {

// What an event costs while it waits: its own record and its texts.
size_t EventBytes(const QueuedEvent& e) {
  size_t n = sizeof(QueuedEvent) + 64;
  for (const auto& [key, value] : e.properties) n += key.size() + value.size() + 64;
  return n;
}

std::string ClientFolderOf(const QueuedEvent& e) {
  auto it = e.properties.find(PropertyTypeClientFolderPath.Name);
  return it == e.properties.end() ? "" : it->second;
}

}  // namespace

QueuedEvent EventOf(const Context& ctx, const message_bus::EventType& type, std::map<std::string, std::string> extra) {
  // Only the address of `type` is kept, so the type must outlive the event.
  QueuedEvent event{PropertyMapFromContext(ctx), &type, {}};
  if (event.run) {
    for (auto& [key, value] : event.run->Snapshot()) event.properties[key] = PropertyText(value);
  }
  for (auto& [key, value] : extra) event.properties.insert_or_assign(key, std::move(value));
  return event;
}

bool BoundedEventQueue::Full(size_t adding) const {
  // Counts the newcomer in: with a limit of 10000, 9999 queued events leave room for one more and
  // 10000 do not. Reaching the byte limit exactly still fits.
  return queue_.size() + 1 > limits_.events || bytes_ + adding > limits_.bytes;
}

bool BoundedEventQueue::IsProgress(const Entry& e) const {
  return e.event.type && e.event.type->Name == EventTypeRunBackupProgress.Name;
}

void BoundedEventQueue::CountDrop(const Entry& e) { ++dropped_[e.event.run]; }

bool BoundedEventQueue::MakeRoom(const Entry& incoming) {
  if (IsProgress(incoming)) {
    // The newer progress of a run says all that its queued one said.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // Takes out the oldest match at most, even when this alone does not make enough room; the
      // loop below goes on from there.
      if (IsProgress(*it) && it->event.run == incoming.event.run) {
        CountDrop(*it);
        bytes_ -= it->bytes;
        queue_.erase(it);
        break;
      }
    }
  }
  while (Full(incoming.bytes)) {
    auto it = queue_.begin();
    while (it != queue_.end() && !IsProgress(*it)) ++it;
    if (it == queue_.end()) break;
    CountDrop(*it);
    bytes_ -= it->bytes;
    queue_.erase(it);
  }
  if (!Full(incoming.bytes)) return true;
  const auto& name = incoming.event.type ? incoming.event.type->Name : std::string();
  // These two go in even when nothing more can be dropped, so the queue can exceed its limits. Any
  // other event is refused here.
  return name == EventTypeRunBackupBegin.Name || name == EventTypeRunBackupEnd.Name;
}

std::optional<DroppedEvents> BoundedEventQueue::Push(QueuedEvent event) {
  auto map = event.run;
  // Map and folder are taken out before the event is moved into the entry, as both are needed at
  // the end.
  const std::string folder = ClientFolderOf(event);
  Entry entry{std::move(event), 0};
  entry.bytes = EventBytes(entry.event);
  const bool ends = entry.event.type && entry.event.type->Name == EventTypeRunBackupEnd.Name;

  if (Full(entry.bytes) && !MakeRoom(entry)) {
    CountDrop(entry);
  } else {
    bytes_ += entry.bytes;
    queue_.push_back(std::move(entry));
  }
  if (!ends) return std::nullopt;
  // Looked up after MakeRoom, so progress dropped to admit the end event itself is included in the
  // count.
  auto it = dropped_.find(map);
  if (it == dropped_.end()) return std::nullopt;
  DroppedEvents out{folder, it->second};
  dropped_.erase(it);
  return out;
}

bool BoundedEventQueue::Ready() const {
  for (const auto& e : queue_) {
    if (!e.event.run || !underWay_.contains(e.event.run)) return true;
  }
  return false;
}

std::optional<QueuedEvent> BoundedEventQueue::Pop() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // Passes over a busy run without blocking the others: with A1, A2, B1 queued and A1 handed
    // out, the next Pop gives B1, and A2 waits for Done. Events without a run are never held back.
    if (it->event.run && underWay_.contains(it->event.run)) continue;
    Entry e = std::move(*it);
    queue_.erase(it);
    bytes_ -= e.bytes;
    if (e.event.run) ++underWay_[e.event.run];
    return std::move(e.event);
  }
  return std::nullopt;
}

void BoundedEventQueue::Done(const QueuedEvent& event) {
  if (!event.run) return;
  auto it = underWay_.find(event.run);
  // Erasing at zero frees the run for Pop and releases the map pointer held as key.
  if (it != underWay_.end() && --it->second <= 0) underWay_.erase(it);
}

}  // namespace halvo
