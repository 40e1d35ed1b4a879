/*
 * Yields the factor for test deadlines: the environment's value if it parses to at least 1,
 * otherwise a default set by the build.
 */
#include "support/time_scale.h"

#include <cstdlib>

namespace halvo::testing {

int TimeScale() {
  if (const char* v = std::getenv("HALVO_TEST_TIME_SCALE")) {
    int n = std::atoi(v);
    if (n >= 1) return n;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 3;
#else
  return 1;
#endif
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) { return d * TimeScale(); }

}  // namespace halvo::testing
