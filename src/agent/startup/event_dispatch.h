// Publishes run events on the device's message bus from worker tasks of
// their own, so a run never waits for the bus. Events are fire-and-forget:
// pending ones are dropped when the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/backup/event_sink.h"
#include "agent/events/message_bus_wrapper.h"

namespace halvo {

class MessageBusSink : public EventSink {
 public:
  // `workers` publications may be under way at once.
  MessageBusSink(std::shared_ptr<MessageBus> bus, int workers);
  ~MessageBusSink() override;

  void Publish(const Context& ctx, const message_bus::EventType& type,
               std::map<std::string, std::string> extra) override;
  void PublishNow(const Context& ctx, const message_bus::EventType& type,
                  std::map<std::string, std::string> extra) override;

 private:
  struct Pending {
    Context ctx;
    const message_bus::EventType* type;
    std::map<std::string, std::string> extra;
  };
  void Run(std::stop_token stop);

  std::shared_ptr<MessageBus> bus_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending> queue_;
  std::vector<std::jthread> workers_;  // last
};

}  // namespace halvo
