#include "agent/backup/folder_examination.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/errno_error.h"
#include "common/logger.h"

namespace halvo {

FolderExamination::FolderExamination(Probe probe) : probe_(probe ? std::move(probe) : Probe(FolderGone)) {}

bool FolderExamination::FolderGone(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return false;
  Log().Error("folder path error: %s - %s", folder, ErrnoError("stat " + folder, errno).text());
  return true;
}

std::vector<bool> FolderExamination::sweep(const FolderSettingsTable& table) const {
  std::vector<bool> gone;
  gone.reserve(table.size());
  for (const auto& entry : table) gone.push_back(probe_(entry.first));
  return gone;
}

size_t FolderExamination::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::vector<bool> FolderExamination::Examine(const std::shared_ptr<const FolderSettingsTable>& table) {
  std::unique_lock lock(mu_);
  // Sweeps numbered from here on begin after this call did.
  const uint64_t wanted = begun_ + 1;
  for (;;) {
    if (lastEnded_ >= wanted) {
      if (lastTable_ == table) return lastGone_;
      break;  // the next sweep was of another table
    }
    if (!running_) return sweepForAll(lock, table);
    if (runningTable_ != table) break;  // the one running is of another table
    ++waiting_;
    ended_.wait(lock);
    --waiting_;
  }
  lock.unlock();
  return sweep(*table);
}

std::vector<bool> FolderExamination::sweepForAll(std::unique_lock<std::mutex>& lock,
                                                 const std::shared_ptr<const FolderSettingsTable>& table) {
  running_ = true;
  const uint64_t mine = ++begun_;
  runningTable_ = table;
  lock.unlock();
  std::vector<bool> gone;
  try {
    gone = sweep(*table);
  } catch (...) {
    // The calls waiting for this sweep make their own.
    lock.lock();
    running_ = false;
    runningTable_ = nullptr;
    lock.unlock();
    ended_.notify_all();
    throw;
  }
  lock.lock();
  lastEnded_ = mine;
  // The table this replaces is let go after the unlock.
  std::shared_ptr<const FolderSettingsTable> replaced = std::exchange(lastTable_, std::move(runningTable_));
  runningTable_ = nullptr;
  lastGone_ = gone;
  running_ = false;
  lock.unlock();
  ended_.notify_all();
  return gone;
}

}  // namespace halvo
