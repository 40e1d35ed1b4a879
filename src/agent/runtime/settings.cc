/*
 * Holds the single Settings object, built on the first call, and the build strings, which the
 * build can set through macros.
 */
#include "agent/runtime/settings.h"

#ifndef HALVO_COMMIT
#define HALVO_COMMIT "unknown"
#endif
#ifndef HALVO_BUILD_DATE
#define HALVO_BUILD_DATE "unknown"
#endif

namespace halvo {

Settings& AgentSettings() {
  static Settings settings;
  return settings;
}

const char* BuildCommit() { return HALVO_COMMIT; }
const char* BuildDate() { return HALVO_BUILD_DATE; }

}  // namespace halvo
