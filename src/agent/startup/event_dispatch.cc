#include "agent/startup/event_dispatch.h"

#include <pthread.h>

namespace halvo {

MessageBusSink::MessageBusSink(std::shared_ptr<MessageBus> bus, int workers) : bus_(std::move(bus)) {
  for (int i = 0; i < std::max(workers, 1); ++i) workers_.emplace_back([this](std::stop_token st) { Run(st); });
}

MessageBusSink::~MessageBusSink() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();
}

void MessageBusSink::Publish(const Context& ctx, const message_bus::EventType& type,
                             std::map<std::string, std::string> extra) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Pending{ctx, &type, std::move(extra)});
  }
  cv_.notify_one();
}

void MessageBusSink::PublishNow(const Context& ctx, const message_bus::EventType& type,
                                std::map<std::string, std::string> extra) {
  bus_->PublishEventWrapper(ctx, type, extra);
}

void MessageBusSink::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "event-publish");
  for (;;) {
    Pending next{Context::Background(), nullptr, {}};
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    bus_->PublishEventWrapper(next.ctx, *next.type, next.extra);
  }
}

}  // namespace halvo
