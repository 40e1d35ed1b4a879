// The run property map: the live state of one backup run.
//
// A trigger creates it with WithProperties and the run carries it in its
// context; the run's stages, its workers, its event tasks, a stop request and
// the status listing all use it at once. Each single Store or Load is atomic;
// Snapshot copies every entry at one moment. Values are texts, except under
// "stage", which holds a FolderBackupSessionStage.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/context.h"
#include "records/folder_backup.h"

namespace halvo {

using PropertyValue = std::variant<std::string, FolderBackupSessionStage>;

// A value as plain text: texts as they are, a stage as its name.
std::string PropertyText(const PropertyValue& value);

class PropertyMap {
 public:
  void Store(const std::string& key, PropertyValue value);
  std::optional<PropertyValue> Load(const std::string& key) const;
  // Lowers the count held as text under `key` by one, in one step, so that
  // workers counting down at once never store a count out of order. A
  // missing or unreadable count is taken as 0.
  void Decrement(const std::string& key);
  // Every entry, copied under the map's lock.
  std::vector<std::pair<std::string, PropertyValue>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, PropertyValue> entries_;
};

// A child of `ctx` carrying a new map filled with `properties`. A map carried
// by an ancestor is hidden, not merged.
Context WithProperties(const Context& ctx, const std::map<std::string, std::string>& properties);

// The nearest map carried by `ctx`, or nullptr.
std::shared_ptr<PropertyMap> PropertyMapFromContext(const Context& ctx);

}  // namespace halvo
