#include "agent/remote/engine_options.h"

#include <memory>

#include "common/guarded.h"

namespace halvo::remote {

namespace {

// A carried set is shared by the contexts below it, so it can be changed.
const Key<Guarded<EngineOptions>> kEngineOptions;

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
  return ctx.WithValue(kEngineOptions, std::make_shared<Guarded<EngineOptions>>(options));
}

EngineOptions OptionsFromContext(const Context& ctx) {
  if (auto carried = ctx.Value(kEngineOptions)) return carried->With([](const EngineOptions& o) { return o; });
  return GlobalOptions();
}

void SetOptionsInContext(const Context& ctx, const EngineOptions& options) {
  if (auto carried = ctx.Value(kEngineOptions)) {
    carried->With([&](EngineOptions& o) { o = options; });
    return;
  }
  SetGlobalOptions(options);
}

}  // namespace halvo::remote
