// What the agent itself knows of each folder's runs, kept across restarts
// in its own state (section "folder_outcomes"): the last finished run (cid,
// end, succeeded or not, its error), when the last successful run ended,
// and since when the folder is behind.
//
// A folder is behind from the first change, device difference or failed run
// that no successful run has covered yet. A successful run covers what came
// before it began; what came while it ran keeps the folder behind, from the
// first such sighting.
//
// The device learns of a run's outcome only if its report arrives; this is
// what the agent saw whatever the device was told.
//
// Thread-safe: the table's lock is held for the table access only; the
// state is saved outside it, one save at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runtime/agent_state.h"
#include "common/guarded.h"

namespace halvo {

struct FolderOutcome {
  // The last finished run; absent before one finished.
  std::optional<std::string> cid;
  std::optional<int64_t> endedAt;  // seconds since the Unix epoch, as all times here
  std::optional<bool> succeeded;
  std::string error;  // the run's error when it failed
  std::optional<int64_t> lastSuccessAt;
  std::optional<int64_t> behindSince;

  bool operator==(const FolderOutcome&) const = default;
};

class FolderOutcomes {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr const char* kSection = "folder_outcomes";

  // Reads what `state` kept. `clock` is system_clock::now when empty.
  explicit FolderOutcomes(std::shared_ptr<AgentState> state, WallClock clock = {});

  // A run of the folder begins now.
  void RunStarted(const std::string& folder);
  // The folder's run ended now; `error` is empty when it succeeded.
  void RunEnded(const std::string& folder, const std::string& cid, bool succeeded, const std::string& error);
  // Something the folder's backup does not hold yet was seen now: a local
  // change, or the device's figures differing from the folder's.
  void Behind(const std::string& folder);

  std::optional<FolderOutcome> Get(const std::string& folder) const;
  std::map<std::string, FolderOutcome> All() const;
  // The folder was removed.
  void Forget(const std::string& folder);

  int64_t Now() const;
  // Grows with every change of what Get returns, so a reader that kept an
  // outcome knows whether it still holds. Read it before Get.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    FolderOutcome outcome;
    // While a run goes on: when it began, and the first sighting since.
    std::optional<int64_t> runStartedAt;
    std::optional<int64_t> behindDuringRun;
  };
  using Table = std::map<std::string, Entry>;

  // Called under table_'s lock after an outcome changed.
  void changed() { changes_.fetch_add(1, std::memory_order_release); }
  // Saves the kept part of the table; call outside its lock.
  void save();
  static std::map<std::string, FolderOutcome> kept(const Table& table);

  const std::shared_ptr<AgentState> state_;
  const WallClock clock_;
  Guarded<Table> table_;
  // Bumped under table_'s lock after each change of an outcome.
  std::atomic<uint64_t> changes_{0};
  // Orders the saves; held across one save only, never with the table's.
  std::mutex saveMu_;
};

}  // namespace halvo
