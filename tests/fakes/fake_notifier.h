// A Notifier that keeps its watch list in memory, records what it was asked,
// fails where a test says so, and delivers the events and errors a test
// pushes. Thread-safe like the real one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/watch/notice_queue.h"
#include "agent/watch/notifier.h"

namespace halvo::testing {

// Answers Add and Remove from an in-memory set and passes pushed events and errors through a real
// NoticeQueue to whoever calls Next. mu_ guards the watch set, the scripted failures, the call log
// and the limit state; the queue is called outside it, so however long Next takes, Add and Remove
// on other threads can go on.
class FakeNotifier : public watch::Notifier {
 public:
  FakeNotifier() : queue_(64) {}

  Result<void> Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Logged before the outcome is known, so Calls() also holds the calls that failed.
    calls_.push_back("add " + path);
    if (auto it = addFailures_.find(path); it != addFailures_.end()) return it->second;
    // A path already watched needs no new slot. With capacity 2 and a and b watched, adding a
    // again succeeds, while adding c fails and sets limitReached_, which no later Remove or
    // SetCapacity clears.
    if (watched_.count(path) == 0 && watched_.size() >= capacity_) {
      limitReached_ = true;
      return Error("the system's limit of watched directories is reached (fs.inotify.max_user_watches)",
                   Error::Kind::kWatchLimit);
    }
    watched_.insert(path);
    return Ok();
  }
  Result<void> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + path);
    // A scripted failure returns before the erase, so the path stays in WatchList().
    if (auto it = removeFailures_.find(path); it != removeFailures_.end()) return it->second;
    if (watched_.erase(path) == 0) return Error("can't remove non-existent watch: " + path, Error::Kind::kNotWatched);
    return Ok();
  }
  std::vector<std::string> WatchList() const override {
    std::lock_guard lock(mu_);
    return {watched_.begin(), watched_.end()};
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("close");
    }
    queue_.Close();
  }
  watch::Notice Next(const Context& ctx) override { return queue_.Next(ctx); }
  std::optional<watch::WatchLimit> ReachedLimit() const override {
    std::lock_guard lock(mu_);
    if (!limitReached_) return std::nullopt;
    return watch::WatchLimit{"fs.inotify.max_user_watches", static_cast<int64_t>(capacity_)};
  }

  // Test controls.
  void Seed(const std::string& path) {
    std::lock_guard lock(mu_);
    // Goes around the call log, the scripted failures and the capacity, so a test can begin with
    // watches that Calls() doesn't show.
    watched_.insert(path);
  }
  void FailAdd(const std::string& path, Error e) {
    std::lock_guard lock(mu_);
    // Stays in force for each later Add of this path until SucceedAdd, and is checked before the
    // capacity.
    addFailures_[path] = std::move(e);
  }
  void SucceedAdd(const std::string& path) {
    std::lock_guard lock(mu_);
    addFailures_.erase(path);
  }
  void FailRemove(const std::string& path, Error e) {
    std::lock_guard lock(mu_);
    removeFailures_[path] = std::move(e);
  }
  // Adds past `n` watches fail as the system's limit does.
  void SetCapacity(size_t n) {
    std::lock_guard lock(mu_);
    // Drops nothing already watched: with three paths and n = 2 all three stay, and a new path is
    // refused until fewer than two are left.
    capacity_ = n;
  }
  void Push(watch::Event e) { (void)queue_.PushEvent(std::move(e)); }
  void PushError(Error e, bool overflow = false) { queue_.PushError(std::move(e), overflow); }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> watched_;
  std::map<std::string, Error> addFailures_;
  std::map<std::string, Error> removeFailures_;
  std::vector<std::string> calls_;
  size_t capacity_ = SIZE_MAX;
  bool limitReached_ = false;
  watch::NoticeQueue queue_;
};

}  // namespace halvo::testing
