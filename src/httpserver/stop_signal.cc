#include "httpserver/stop_signal.h"

namespace halvo::httpserver {

Result<void> StopSignal::Open() {
  auto wakeup = Wakeup::Open();
  if (!wakeup) return wakeup.error();
  wakeup_ = std::move(*wakeup);
  return Ok();
}

void StopSignal::Fire() {
  if (fired_.load()) return;
  // The time first, so that whoever sees Fired also sees when.
  Clock::rep unset = 0;
  firedAt_.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  fired_.store(true);
  wakeup_.Signal();
}

}  // namespace halvo::httpserver
