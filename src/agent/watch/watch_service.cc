/*
 * Runs the two tasks that keep a folder tree watched. The event task merges what the native
 * notifier and the poller report into one queue, logs each event and passes it to the callback.
 * Whatever may change the directory tree goes into a mutex-guarded handover, which the refresh
 * task empties and applies to the watch list, so the list itself needs no lock. Callers of
 * WatchFolder wait on the same handover, through numbered tickets. The rules for the watch list
 * must be set before either task starts.
 */
#include "agent/watch/watch_service.h"


#include <exception>
#include <thread>

#include "agent/watch/notice_queue.h"
#include "agent/watch/poll_notifier.h"
#include "common/logger.h"
#include "common/platform/thread_name.h"

namespace halvo::watch {

namespace {

// Events handed to the refresh task before it is told to walk everything
// instead: a burst of a million creations costs no more memory than this.
constexpr size_t kMaxHandedOver = 16384;

std::unique_ptr<Notifier> PollerFor(const WatchListOptions& options) {
  PollOptions poll;
  poll.interval = options.pollInterval;
  return std::make_unique<PollNotifier>(poll);
}

// Moves what one notifier reports into the queue that the event task reads.
void Forward(const Context& ctx, Notifier& from, NoticeQueue& to, bool endsAll, const char* threadName) {
  platform::SetThreadName(threadName);
  for (;;) {
    Notice n = from.Next(ctx);
    switch (n.kind) {
      case Notice::Kind::kEvent:
        if (!to.PushEvent(std::move(n.event))) return;
        break;
      case Notice::Kind::kError:
        // An error does not end the reader; the overflow flag travels with it so that the event
        // task can tell lost events from other failures.
        to.PushError(std::move(n.error), n.overflow);
        break;
      case Notice::Kind::kClosed:
        // Only the native reader passes `endsAll`: when its notifier closes, Start ends, while a
        // closed poller ends just its own thread.
        if (endsAll) to.Close();
        return;
      case Notice::Kind::kCanceled:
        return;
    }
  }
}

}  // namespace

Result<std::unique_ptr<FSNotifyService>> FSNotifyService::NewFSNotifyService(WatchListOptions options) {
  auto notifier = NewNotifier();
  if (!notifier) return notifier.error();
  return std::make_unique<FSNotifyService>(std::move(*notifier), nullptr, std::move(options));
}

// The members are built in the order of their declaration: the poller reads `options` before the
// list takes them by move, and the list keeps references to both notifiers, so they must exist
// first.
FSNotifyService::FSNotifyService(std::unique_ptr<Notifier> watcher, std::unique_ptr<Notifier> poller,
                                 WatchListOptions options)
    : watcher_(std::move(watcher)),
      poller_(poller ? std::move(poller) : PollerFor(options)),
      list_(*watcher_, *poller_, std::move(options)) {}

FSNotifyService::~FSNotifyService() {
  poller_->Close();
  watcher_->Close();
}

void FSNotifyService::Start(const Context& ctx, std::function<void(const Event&)> callback,
                            std::function<void()> onOverflow) {
  NoticeQueue merged(1024);
  Context readers = ctx.WithCancel();
  std::jthread fromWatcher([&] { Forward(readers, *watcher_, merged, true, "watch-native"); });
  std::jthread fromPoller([&] { Forward(readers, *poller_, merged, false, "watch-poller"); });
  // Both readers use locals of Start by reference, so they must be joined before it returns.
  // Cancelling and closing the queue come before the joins because a reader still waiting would
  // hold them up.
  auto finish = [&] {
    readers.Cancel();
    merged.Close();
    fromWatcher.join();
    fromPoller.join();
    watcher_->Close();
    poller_->Close();
  };
  for (;;) {
    Notice notice = merged.Next(ctx);
    switch (notice.kind) {
      case Notice::Kind::kClosed:
        finish();
        return;
      case Notice::Kind::kCanceled:
        finish();
        Log().Error("%s", ctx.Err().text());
        return;
      case Notice::Kind::kError:
        // Lost events may have been the only sign of a change, or of a new
        // directory.
        if (notice.overflow) {
          handOverOverflow();
          if (onOverflow) onOverflow();
        }
        Log().Error("%s", notice.error.text());
        break;
      case Notice::Kind::kEvent:
        // An event that combines an attribute change with another operation is dropped here too.
        if (notice.event.ops & kChmod) break;
        Log().Info("event: %s", EventText(notice.event));
        // Handed over before the callback runs, so a slow callback does not delay the watching of
        // a new directory.
        if (list_.MayChangeTree(notice.event)) handOver(notice.event);
        try {
          if (callback) callback(notice.event);
        } catch (const std::exception& e) {
          Log().Error("event callback failed: %s", e.what());
        }
        break;
    }
  }
}

void FSNotifyService::handOver(const Event& event) {
  {
    std::lock_guard lock(handoverMu_);
    if (handover_.overflow) return;  // everything is walked anyway
    // With 16384 events queued, the next one empties the queue and sets the flag; later events are
    // dropped until the refresh task takes it.
    if (handover_.events.size() >= kMaxHandedOver) {
      handover_.events.clear();
      handover_.overflow = true;
    } else {
      handover_.events.push_back(event);
    }
  }
  handoverCv_.notify_all();
}

void FSNotifyService::handOverOverflow() {
  {
    std::lock_guard lock(handoverMu_);
    // Folders stay queued, since their callers wait for a ticket.
    handover_.events.clear();
    handover_.overflow = true;
  }
  handoverCv_.notify_all();
}

// Must not be called on the refresh task's own thread, which would wait for itself. If `ctx` ends
// first, the folder stays queued.
bool FSNotifyService::WatchFolder(const Context& ctx, const std::string& folder) {
  std::unique_lock lock(handoverMu_);
  handover_.folders.push_back(folder);
  uint64_t ticket = ++handover_.requested;
  handoverCv_.notify_all();
  return ctx.Wait(handoverCv_, lock, [&] { return handover_.done >= ticket; });
}

bool FSNotifyService::pending() const {
  return !handover_.events.empty() || !handover_.folders.empty() || handover_.overflow;
}

void FSNotifyService::followHandedOver() {
  Handover taken;
  {
    std::lock_guard lock(handoverMu_);
    std::swap(taken.events, handover_.events);
    std::swap(taken.folders, handover_.folders);
    std::swap(taken.overflow, handover_.overflow);
    // Copied, not swapped: the count runs on. If 5 is taken and ticket 6 is issued during the
    // walk, `done` becomes 5 and caller 6 waits for the next round.
    taken.requested = handover_.requested;
  }
  // Folders first: a folder added through the API is watched before its
  // run's scan begins, and the events of it that came meanwhile find it.
  for (const auto& folder : taken.folders) list_.WatchFolder(folder);
  for (const auto& event : taken.events) list_.Follow(event);
  if (taken.overflow) list_.WalkAllAtNextUpdate();
  {
    std::lock_guard lock(handoverMu_);
    handover_.done = taken.requested;
  }
  handoverCv_.notify_all();
}

void FSNotifyService::KeepRefreshingWatchList(const Context& ctx, std::chrono::milliseconds interval,
                                              std::function<std::vector<std::string>()> pathListFunc) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(handoverMu_);
      auto left = next - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        ctx.WaitFor(handoverCv_, lock, left, [&] { return pending(); });
      }
    }
    if (ctx.Done()) break;
    followHandedOver();
    if (std::chrono::steady_clock::now() >= next) {
      (void)UpdateWatchList(pathListFunc());
      // Counted from the end of the update: with a 5 s interval and a 3 s update, updates start
      // about 8 s apart.
      next = std::chrono::steady_clock::now() + interval;
    }
  }
  Log().Error("%s", ctx.Err().text());
}

Result<void> FSNotifyService::UpdateWatchList(const std::vector<std::string>& paths) {
  followHandedOver();
  list_.Update(paths);
  return Ok();
}

}  // namespace halvo::watch
