// The agent's own state, kept across restarts beside config.yaml (whose
// layout is fixed): what the agent learns by itself, such as each folder's
// last outcome or the device's WebDAV port, and what the user sets that is
// not a folder setting, such as the upload limit.
//
// One JSON object in "state.json" in the config folder. Each part of the
// agent keeps one section of it (a member of the object) and reads and
// writes only that one, so the parts know nothing of each other. Every write
// saves the whole file atomically (a temporary file, synced, renamed), so a
// crash leaves the old state or the new one.
//
// Thread safety: every operation may be called from any thread. Saves are
// ordered by the change they carry: the file always holds a complete state,
// the latest once the saves are done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/result.h"

namespace halvo {

class AgentState {
 public:
  // The file's name in the config folder.
  static constexpr const char* kFileName = "state.json";
  // A state file larger than this is not the agent's: it is set aside.
  static constexpr size_t kLargestFile = 16 << 20;

  // Reads configFolder/state.json. A missing file is an empty state. A file
  // that cannot be read or decoded is kept as state.json.bad (so nothing is
  // lost for a person to look at) and the state starts empty; `warning` then
  // says what happened. An empty folder gives a state that is never saved
  // (tests, tools).
  static std::shared_ptr<AgentState> Open(const std::string& configFolder, std::string* warning = nullptr);
  // A state of its own that is never saved.
  static std::shared_ptr<AgentState> InMemory();

  // A copy of the section, or nothing when the state has none.
  std::optional<nlohmann::json> Section(const std::string& name) const;
  // Replaces the section (a null value removes it) and saves the file.
  Result<void> SetSection(const std::string& name, nlohmann::json value);

 private:
  explicit AgentState(std::string path, nlohmann::json sections);

  struct Table {
    nlohmann::json sections = nlohmann::json::object();
    uint64_t version = 0;
  };
  const std::string path_;  // empty: never saved
  Guarded<Table> table_;
  // Orders the saves; held across a write of the file only.
  std::mutex saveMu_;
  uint64_t savedVersion_ = 0;  // under saveMu_
  Result<void> lastSave_;      // under saveMu_
};

}  // namespace halvo
