// Where a run's events go. Production publishes each on the device's message
// bus from a short task of its own; tests record them.
#pragma once

#include <map>
#include <string>

#include "common/context.h"
#include "device/message_bus/client.h"

namespace halvo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Publishes without making the caller wait. The event carries the property
  // map of `ctx` (if any) as it is at this call, however late the event is
  // sent, plus `extra` over it.
  virtual void Publish(const Context& ctx, const message_bus::EventType& type,
                       std::map<std::string, std::string> extra) = 0;
  // Publishes on the calling thread and returns when the device answered;
  // the map is read at this call as well.
  virtual void PublishNow(const Context& ctx, const message_bus::EventType& type,
                          std::map<std::string, std::string> extra) = 0;
};

}  // namespace halvo
