// Examines the configured folders on disk for the status listing, one sweep
// for all the listings that want one at the same time.
//
// A listing gets the results of a sweep that began after it asked, never of
// one already under way, so what it shows of each folder is as of that
// listing, just as if it had looked itself. Listings that ask while a sweep
// runs wait for it to end and share the next one: under a page polling many
// times a second, one sweep serves every listing that came during the one
// before, instead of each listing looking at every folder.
//
// Thread-safe. The lock is held for the sweep table's bookkeeping only,
// never across a sweep; waiting listings wait on a condition.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/runtime/config_store.h"

namespace halvo {

class FolderExamination {
 public:
  // Whether the folder cannot be examined; says why in the log. By default
  // the folder's file status, following links.
  using Probe = std::function<bool(const std::string& folder)>;

  explicit FolderExamination(Probe probe = {});

  // In the table's order: true for each folder that cannot be examined.
  // Listings of the same table (the same object) share sweeps; another
  // table gets a sweep of its own.
  std::vector<bool> Examine(const std::shared_ptr<const FolderSettingsTable>& table);

  // Calls of Examine waiting for a sweep; for tests.
  size_t Waiting() const;

  // The file status probe, with its log line.
  static bool FolderGone(const std::string& folder);

 private:
  std::vector<bool> sweep(const FolderSettingsTable& table) const;
  // Runs the next sweep, for this call and those that wait for it; called
  // with `lock` held, returns with it let go.
  std::vector<bool> sweepForAll(std::unique_lock<std::mutex>& lock,
                                const std::shared_ptr<const FolderSettingsTable>& table);

  const Probe probe_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  // Guarded by mu_: sweeps are numbered as they begin, and one runs at a
  // time; the results are those of the last one that ended.
  uint64_t begun_ = 0;
  uint64_t lastEnded_ = 0;
  bool running_ = false;
  size_t waiting_ = 0;
  std::shared_ptr<const FolderSettingsTable> runningTable_;
  std::shared_ptr<const FolderSettingsTable> lastTable_;
  std::vector<bool> lastGone_;
};

}  // namespace halvo
