// How much longer than usual a test may wait: deadlines of tests that drive
// real programs or threads are multiplied by TimeScale(), which is 3 in
// sanitizer builds (and N under HALVO_TEST_TIME_SCALE=N), else 1.
#pragma once

#include <chrono>

namespace halvo::testing {

int TimeScale();
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

}  // namespace halvo::testing
