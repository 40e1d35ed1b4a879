// The runs under way, at most one per folder: what the status listing shows
// of them and how a stop reaches them.
//
// Thread-safe; the table's lock is held only for the table access itself,
// never while a run's cancel is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/backup/run_progress.h"
#include "agent/events/property_map.h"
#include "common/guarded.h"

namespace halvo {

struct BackupSession {
  std::function<void()> cancel;
  std::shared_ptr<PropertyMap> eventPropertyMap;
  // Tells this run's entry apart from a replacement registered under the same
  // folder after a restart, so a stopped run never removes its replacement.
  uint64_t runID = 0;
  // Remaining bytes and failed files, for local clients.
  std::shared_ptr<RunProgress> progress;
};

class RunSessions {
 public:
  // Registers the folder's run unless one is registered already (false).
  bool Admit(const std::string& folder, BackupSession session);
  // Registers the folder's run in place of the one registered, if any, and
  // returns that one's cancel (empty when there was none).
  std::function<void()> Replace(const std::string& folder, BackupSession session);
  // Removes the folder's entry if it is still the run `runID`: a run
  // registered meanwhile stays.
  void Remove(const std::string& folder, uint64_t runID);
  // A copy of the folder's entry.
  std::optional<BackupSession> Find(const std::string& folder) const;
  bool Has(const std::string& folder) const;
  size_t Count() const;
  // Every entry with its folder, its cancel left out.
  std::unordered_map<std::string, BackupSession> Live() const;
  // Grows with every entry registered, replaced or removed: a reader that
  // kept what Live gave knows whether it still holds. Read it before Live.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  // A new run's identity, never given twice.
  uint64_t NextRunID() { return nextRunID_++; }

 private:
  Guarded<std::unordered_map<std::string, BackupSession>> table_;
  std::atomic<uint64_t> nextRunID_{1};
  // Bumped under the table's lock after each change of it.
  std::atomic<uint64_t> changes_{0};
};

}  // namespace halvo
