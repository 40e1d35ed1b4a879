#include "agent/remote/engine_options.h"

#include <memory>

#include "common/guarded.h"

namespace halvo::remote {

namespace {

const Key<EngineOptions> kEngineOptions;

// Never destroyed: upload tasks that outlive main may still read it.
Guarded<EngineOptions>& Global() {
  static auto* global = new Guarded<EngineOptions>();
  return *global;
}

}  // namespace

void SetGlobalOptions(const EngineOptions& options) {
  Global().With([&](EngineOptions& o) { o = options; });
}

EngineOptions GlobalOptions() {
  return Global().With([](const EngineOptions& o) { return o; });
}

Context WithOptions(const Context& ctx, EngineOptions options) {
  return ctx.WithValue(kEngineOptions, std::make_shared<EngineOptions>(options));
}

EngineOptions OptionsFromContext(const Context& ctx) {
  if (auto carried = ctx.Value(kEngineOptions)) return *carried;
  return GlobalOptions();
}

}  // namespace halvo::remote
