#include "agent/backup/device_state.h"

namespace halvo {

DeviceState::DeviceState(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

void DeviceState::Answered() {
  const auto at = now();
  bool recovered = state_.With([&](Snapshot& s) {
    bool wasDown = s.known && !s.reachable;
    if (!s.known || !s.reachable) s.since = at;
    s.known = true;
    s.reachable = true;
    return wasDown;
  });
  if (!recovered) return;
  auto callbacks = recovered_.With([](const auto& c) { return c; });
  for (const auto& call : callbacks) call();
}

void DeviceState::Failed(const std::string& error) {
  const auto at = now();
  state_.With([&](Snapshot& s) {
    if (!s.known || s.reachable) s.since = at;
    s.known = true;
    s.reachable = false;
    s.lastError = error;
    s.lastErrorAt = at;
  });
}

DeviceState::Snapshot DeviceState::Get() const {
  return state_.With([](const Snapshot& s) { return s; });
}

void DeviceState::OnRecovered(std::function<void()> recovered) {
  recovered_.With([&](auto& c) { c.push_back(std::move(recovered)); });
}

namespace {
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

DeviceStatus DeviceStatusOf(const DeviceState::Snapshot& snapshot) {
  DeviceStatus out;
  out.Reachable = snapshot.reachable;
  if (snapshot.since) out.Since = UnixSeconds(*snapshot.since);
  if (!snapshot.lastError.empty()) out.LastError = snapshot.lastError;
  if (snapshot.lastErrorAt) out.LastErrorTime = UnixSeconds(*snapshot.lastErrorAt);
  return out;
}

}  // namespace halvo
