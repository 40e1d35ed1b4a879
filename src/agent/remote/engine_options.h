// Options of the file-transfer engine.
//
// The global options apply to every copy of the process that runs with a
// context carrying no options of its own. A context can carry its own set
// (WithOptions); copies made with it or a descendant use that set instead.
// All functions are thread-safe.
#pragma once

#include "common/context.h"

namespace halvo::remote {

// Engine log levels, most severe first.
enum LogLevel : int {
  kLogEmergency = 0,
  kLogAlert = 1,
  kLogCritical = 2,
  kLogError = 3,
  kLogWarning = 4,
  kLogNotice = 5,
  kLogInfo = 6,
  kLogDebug = 7,
};

struct EngineOptions {
  // Engine messages above this level are not logged.
  int logLevel = kLogNotice;
  // Upload every file without first asking the destination what it holds.
  bool noCheckDest = false;
  // With the destination checked: sizes play no part in deciding whether the
  // destination already holds the file.
  bool ignoreSize = false;
};

void SetGlobalOptions(const EngineOptions& options);
EngineOptions GlobalOptions();

// A child of `ctx` carrying its own set of options, starting as `options`.
Context WithOptions(const Context& ctx, EngineOptions options);
// The options carried by `ctx` (the nearest set), else the global ones.
EngineOptions OptionsFromContext(const Context& ctx);
// Replaces the options that OptionsFromContext(ctx) finds: the set `ctx`
// carries, or the global ones when it carries none.
void SetOptionsInContext(const Context& ctx, const EngineOptions& options);

}  // namespace halvo::remote
