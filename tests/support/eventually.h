// Waiting for a condition that another thread or process makes true, when
// there is no event to wait on: the one poll loop of the tests.
#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.h"

namespace halvo::testing {

// Checks `condition` every few milliseconds until it holds (true) or
// `timeout`, scaled by TimeScale(), has passed (false, after one last check).
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace halvo::testing
