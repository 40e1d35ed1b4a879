// FSNotifyService: keeps the notifier on every directory of the folders to
// watch and hands each change to a callback.
//
// Start and KeepRefreshingWatchList run as two tasks on threads of the
// caller's choosing; UpdateWatchList calls change the watch list one at a
// time. The service owns its notifier, which is closed when Start returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/watch/notifier.h"
#include "common/context.h"
#include "common/fs_walk.h"
#include "common/result.h"

namespace halvo::watch {

class FSNotifyService {
 public:
  // Creates the platform's notifier; its error is returned unchanged.
  static Result<std::unique_ptr<FSNotifyService>> NewFSNotifyService();
  explicit FSNotifyService(std::unique_ptr<Notifier> watcher);

  // The event task. Until `ctx` is done or the notifier's queues end:
  // notifier errors are logged (and, for lost events, `onOverflow` is
  // called); events with an attribute change are ignored; every other event
  // is logged as "event: %v" and passed to `callback` on this thread, one at
  // a time. Closes the notifier when it returns.
  void Start(const Context& ctx, std::function<void(const Event&)> callback,
             std::function<void()> onOverflow = nullptr);

  // The refresh task: every `interval` (the first one interval after the
  // start), UpdateWatchList(pathListFunc()), logging its error. Returns when
  // `ctx` is done.
  void KeepRefreshingWatchList(const Context& ctx, std::chrono::milliseconds interval,
                               std::function<std::vector<std::string>()> pathListFunc);

  // Makes the watched set equal to the directories of `paths` (ListAllPaths).
  // A listing error is returned and changes nothing; failures to add or
  // remove single paths are logged and left to the next refresh.
  Result<void> UpdateWatchList(const std::vector<std::string>& paths);

  // Where the watch list learns what each folder leaves out: a directory
  // left out is not watched. Set before the tasks start.
  void SetLeftOutRules(WalkFilterSource leftOut) { leftOut_ = std::move(leftOut); }

  Notifier& Watcher() { return *watcher_; }

 private:
  std::unique_ptr<Notifier> watcher_;
  WalkFilterSource leftOut_;
  std::mutex mu_;  // serializes changes of the watch list; events never take it
};

// The form in which watched paths are compared and added: the cleaned path,
// or the cleaned parent when the last element is "..." ("/x/y/..." is /x/y).
std::string normalize(const std::string& path);

}  // namespace halvo::watch
