// Engine messages, filtered by the log level in force for the context.
#pragma once

#include "agent/remote/engine_options.h"
#include "common/logger.h"

namespace halvo::remote {

// Logs through the process logger when `level` is within the log level of
// OptionsFromContext(ctx): error and more severe at error level, debug at
// debug level, the rest at info level.
template <typename... Args>
void EngineLog(const Context& ctx, LogLevel level, LogFormat format, const Args&... args) {
  if (level > OptionsFromContext(ctx).logLevel) return;
  if (level <= kLogError) {
    Log().Error(format, args...);
  } else if (level == kLogDebug) {
    Log().Debug(format, args...);
  } else {
    Log().Info(format, args...);
  }
}

}  // namespace halvo::remote
