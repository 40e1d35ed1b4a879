// FSNotifyService: keeps the notifier on every directory of the folders to
// watch and hands each change to a callback.
//
// Start (the event task) and KeepRefreshingWatchList (the refresh task) run
// on threads of the caller's choosing. The refresh task alone changes the
// watch list (see WatchList): the event task hands it the directories that
// events show created, removed or moved, and WatchFolder hands it a folder
// to watch at once, from any thread. The service owns its notifiers, which
// are closed when Start returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/watch/notifier.h"
#include "agent/watch/watch_list.h"
#include "common/context.h"
#include "common/fs_walk.h"
#include "common/result.h"

namespace halvo::watch {

class FSNotifyService {
 public:
  // Creates the platform's notifier, and the poller for the directories
  // past its limit; the notifier's error is returned unchanged.
  static Result<std::unique_ptr<FSNotifyService>> NewFSNotifyService(WatchListOptions options = {});
  // `poller` watches the directories that `watcher` has no room for; a
  // PollNotifier looking every options.pollInterval when null.
  explicit FSNotifyService(std::unique_ptr<Notifier> watcher, std::unique_ptr<Notifier> poller = nullptr,
                           WatchListOptions options = {});
  ~FSNotifyService();

  // The event task. Until `ctx` is done or the notifier's queues end:
  // errors of either notifier are logged (and, for lost events,
  // `onOverflow` is called and every folder is walked at the next refresh);
  // events with an attribute change are ignored; every other event is
  // logged as "event: %v", handed to the refresh task when it may change the
  // directory tree, and passed to `callback` on this thread, one at a time.
  // Closes both notifiers when it returns.
  void Start(const Context& ctx, std::function<void(const Event&)> callback,
             std::function<void()> onOverflow = nullptr);

  // The refresh task: follows the directories handed over by the event task
  // as soon as they come, and every `interval` (the first one interval after
  // the start) calls UpdateWatchList(pathListFunc()). Returns when `ctx` is
  // done.
  void KeepRefreshingWatchList(const Context& ctx, std::chrono::milliseconds interval,
                               std::function<std::vector<std::string>()> pathListFunc);

  // Follows what was handed over, then makes the watched set follow `paths`
  // (WatchList::Update). Failures are logged, never returned. Called by the
  // refresh task, or by a test while none runs.
  Result<void> UpdateWatchList(const std::vector<std::string>& paths);

  // Where the watch list learns what each folder leaves out: a directory
  // left out is not watched, nor anything below it. The rules are asked
  // again at every refresh, and a change of a file named `rulesFileName`
  // has its folder walked again. Set before the tasks start.
  void SetLeftOutRules(WalkFilterSource leftOut, std::string rulesFileName = "") {
    list_.SetLeftOutRules(std::move(leftOut), std::move(rulesFileName));
  }

  // Any thread: has the refresh task watch `folder` and every directory
  // below it, and waits until it has, or until `ctx` is done (false).
  bool WatchFolder(const Context& ctx, const std::string& folder);

  Notifier& Watcher() { return *watcher_; }
  Notifier& Poller() { return *poller_; }

 private:
  // What the other threads hand to the refresh task.
  struct Handover {
    std::deque<Event> events;
    std::vector<std::string> folders;
    bool overflow = false;
    uint64_t requested = 0;  // WatchFolder tickets handed out
    uint64_t done = 0;       // tickets followed
  };

  void handOver(const Event& event);
  void handOverOverflow();
  bool pending() const;  // under handoverMu_
  void followHandedOver();

  std::unique_ptr<Notifier> watcher_;
  std::unique_ptr<Notifier> poller_;
  WatchList list_;  // refresh task only

  mutable std::mutex handoverMu_;
  std::condition_variable_any handoverCv_;
  Handover handover_;
};

// The form in which watched paths are compared and added: the cleaned path,
// or the cleaned parent when the last element is "..." ("/x/y/..." is /x/y).
std::string normalize(const std::string& path);

}  // namespace halvo::watch
