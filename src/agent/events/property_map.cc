/*
 * Keeps a run's properties in a mutex-guarded map and attaches that map to a Context under a key
 * private to this code. WithProperties fills a fresh map and passes it on by shared pointer, so
 * contexts derived from the result reach the same map and see later stores. Load and Snapshot
 * return copies, so what a reader holds does not change once the lock is released.
 */
#include "agent/events/property_map.h"

#include <charconv>
#include <cstdint>

namespace halvo {

namespace {
// Private key: nothing outside this file can read or replace the map.
const Key<PropertyMap> keyTypeProperties;

Context withMap(const Context& ctx, std::shared_ptr<PropertyMap> map) {
  return ctx.WithValue(keyTypeProperties, std::move(map));
}

std::shared_ptr<PropertyMap> mapFromContext(const Context& ctx) { return ctx.Value(keyTypeProperties); }
}  // namespace

std::string PropertyText(const PropertyValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  // A stage is the one alternative left here; a third type in PropertyValue would make std::get
  // throw until it had its own branch.
  return std::string(StageName(std::get<FolderBackupSessionStage>(value)));
}

void PropertyMap::Store(const std::string& key, PropertyValue value) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, std::move(value));
}

void PropertyMap::Decrement(const std::string& key) {
  std::lock_guard lock(mu_);
  int64_t count = 0;
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (const auto* text = std::get_if<std::string>(&it->second)) {
      // from_chars leaves count at 0 when it reads no number, so "abc" or a missing key ends up as
      // "-1", while "5" becomes "4".
      std::from_chars(text->data(), text->data() + text->size(), count);
    }
  }
  entries_.insert_or_assign(key, std::to_string(count - 1));
}

std::optional<PropertyValue> PropertyMap::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, PropertyValue>> PropertyMap::Snapshot() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

Context WithProperties(const Context& ctx, const std::map<std::string, std::string>& properties) {
  auto map = std::make_shared<PropertyMap>();
  for (const auto& [k, v] : properties) map->Store(k, v);
  return withMap(ctx, std::move(map));
}

std::shared_ptr<PropertyMap> PropertyMapFromContext(const Context& ctx) { return mapFromContext(ctx); }

}  // namespace halvo
