// Publishes run events on the device's message bus from worker tasks of
// their own, so a run never waits for the bus. Events are fire-and-forget:
// pending ones are dropped when the process ends. The events waiting are
// bounded (BoundedEventQueue); a run that lost some to a full queue is
// named once in the log, with the count, when its end event is queued. Each
// event takes the run's properties as they are when it is published.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/backup/event_sink.h"
#include "agent/events/event_queue.h"
#include "agent/events/message_bus_wrapper.h"

namespace halvo {

class MessageBusSink : public EventSink {
 public:
  // `workers` publications may be under way at once.
  MessageBusSink(std::shared_ptr<MessageBus> bus, int workers, EventQueueLimits limits = {});
  ~MessageBusSink() override;

  void Publish(const Context& ctx, const message_bus::EventType& type,
               std::map<std::string, std::string> extra) override;
  // Queued like Publish: a bus that does not answer must not hold up the
  // caller's loop (the transfer's progress).
  void PublishNow(const Context& ctx, const message_bus::EventType& type,
                  std::map<std::string, std::string> extra) override;

  // Events waiting (for tests and figures).
  size_t Queued();

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<MessageBus> bus_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  BoundedEventQueue queue_;
  std::vector<std::jthread> workers_;  // last
};

}  // namespace halvo
