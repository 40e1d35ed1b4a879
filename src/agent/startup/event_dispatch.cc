/*
 * Hands events from the callers' threads to the bus through one queue guarded by mu_. Publish
 * pushes and returns, and worker threads pop and publish with the lock released, so a slow bus
 * blocks neither callers nor other workers. After publishing, a worker reports the event with
 * Done, which can make another one ready.
 */
#include "agent/startup/event_dispatch.h"

#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo {

MessageBusSink::MessageBusSink(std::shared_ptr<MessageBus> bus, int workers, EventQueueLimits limits)
    : bus_(std::move(bus)), queue_(limits) {
  // A count of 0 or less still gives one worker.
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this](std::stop_token st) { Run(st); });
}

MessageBusSink::~MessageBusSink() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  // Joins the threads, so a publication under way is waited for.
  workers_.clear();
}

void MessageBusSink::Publish(const Context& ctx, const message_bus::EventType& type,
                             std::map<std::string, std::string> extra) {
  std::optional<DroppedEvents> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = queue_.Push(EventOf(ctx, type, std::move(extra)));
  }
  cv_.notify_one();
  if (dropped) {
    Log().Error("dropped %d events of the backup of %s: the message bus did not keep up", dropped->count,
                dropped->clientFolderPath);
  }
}

void MessageBusSink::PublishNow(const Context& ctx, const message_bus::EventType& type,
                                std::map<std::string, std::string> extra) {
  Publish(ctx, type, std::move(extra));
}

size_t MessageBusSink::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void MessageBusSink::Run(std::stop_token stop) {
  platform::SetThreadName("event-publish");
  for (;;) {
    std::optional<QueuedEvent> next;
    {
      std::unique_lock lock(mu_);
      // After a stop request this still returns true while an event is ready, so a worker leaves
      // only once none is.
      if (!cv_.wait(lock, stop, [&] { return queue_.Ready(); })) return;
      next = queue_.Pop();
    }
    // The event carries its own copy of the run's map: no map is read now.
    bus_->PublishEventWrapper(Context::Background(), *next->type, next->properties);
    {
      std::lock_guard lock(mu_);
      queue_.Done(*next);
    }
    // The run's next event may wait for this one.
    cv_.notify_all();
  }
}

}  // namespace halvo
