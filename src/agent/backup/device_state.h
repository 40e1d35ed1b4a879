// Whether the device answers: since when it answers or not, and the last
// error seen. Heartbeats, device calls and uploads tell it what they saw;
// the status listing, the local API and the retries read it.
//
// Thread-safe. The recovery callbacks run on the thread that told the
// answer that ended a failure, outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "records/device_status.h"

namespace halvo {

class DeviceState {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Snapshot {
    // Nothing was seen yet (the agent just started): reachable is true.
    bool known = false;
    bool reachable = true;
    // When the device began answering, or stopped answering.
    std::optional<std::chrono::system_clock::time_point> since;
    // The last failure seen, whenever it was, and when.
    std::string lastError;
    std::optional<std::chrono::system_clock::time_point> lastErrorAt;
  };

  explicit DeviceState(WallClock clock = {});

  // A call reached the device and it answered as it should.
  void Answered();
  // A call could not reach the device, or it answered that it cannot serve.
  void Failed(const std::string& error);
  Snapshot Get() const;

  // `recovered` is called each time the device answers after it failed.
  void OnRecovered(std::function<void()> recovered);

 private:
  std::chrono::system_clock::time_point now() const { return clock_(); }

  const WallClock clock_;
  Guarded<Snapshot> state_;
  Guarded<std::vector<std::function<void()>>> recovered_;
};

// The snapshot as the local API's record.
DeviceStatus DeviceStatusOf(const DeviceState::Snapshot& snapshot);

}  // namespace halvo
