// A Notifier that finds changes by looking: every interval it lists each
// watched directory and compares every entry's status (inode, size,
// modification and change time) with the previous look. It needs nothing
// but POSIX calls, so it serves systems without a native notifier, and the
// watch list uses it for directories past the native notifier's limit.
//
// A difference in size or either time of an entry is a Write (it cannot
// tell an attribute change from a write; a file rewritten with its old
// modification time restored still has a new change time), a new name a
// Create, a name gone a Remove; a renamed entry shows as a Remove and a
// Create. A watched directory that is gone leaves the watch list and, when
// its parent is not watched, reports its own Remove.
//
// A look finds a change up to an interval after it happened, so a Create or
// Write carries the entry's change time as Event::changedAt, kept between
// the previous look and this one (a clock set back, or a time set by hand,
// cannot move it out of that span); a Remove leaves no time behind and
// carries this look's.
//
// Thread-safe like every Notifier.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/watch/dir_listing.h"
#include "agent/watch/notice_queue.h"
#include "agent/watch/notifier.h"
#include "common/wakeup.h"

namespace halvo::watch {

struct PollOptions {
  // Time between two looks; zero looks only when PollOnce is called.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  size_t eventCapacity = 4096;
};

// When a change found by the look at `now` (`wallNow` by the clock of file
// times) happened, from the entry's change time `ctimeNs`: that time on the
// steady clock, kept within [previous look, now].
std::chrono::steady_clock::time_point PollChangeTime(int64_t ctimeNs, std::chrono::steady_clock::time_point previous,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::system_clock::time_point wallNow);

class PollNotifier : public Notifier {
 public:
  explicit PollNotifier(const PollOptions& options);
  ~PollNotifier() override;

  // Takes the directory's first look, against which the next one compares.
  Result<void> Add(const std::string& path) override;
  Result<void> Remove(const std::string& path) override;
  std::vector<std::string> WatchList() const override;
  void Close() override;
  Notice Next(const Context& ctx) override;

  // One look at every watched directory, queueing an event per difference.
  // A call while another look is under way returns at once.
  void PollOnce();

 private:
  void Loop(std::stop_token stop);
  // When each look happened, to place a change found by the next.
  struct LookTimes {
    std::chrono::steady_clock::time_point previous;  // the look before this one (or the first one)
    std::chrono::steady_clock::time_point now;       // this look
    std::chrono::system_clock::time_point wallNow;   // this look by the clock of file times
  };
  struct Snapshot {
    std::vector<EntryStat> entries;
    std::chrono::steady_clock::time_point lookedAt;
  };

  // The events between two looks of `dir`, in name order.
  static void Compare(const std::string& dir, const std::vector<EntryStat>& before,
                      const std::vector<EntryStat>& after, const LookTimes& times, std::vector<Event>& out);

  const PollOptions options_;
  mutable std::mutex mu_;  // guards closed_ and snapshots_
  bool closed_ = false;
  std::map<std::string, Snapshot> snapshots_;
  std::atomic<bool> polling_{false};
  NoticeQueue queue_;
  Wakeup wake_;         // signalled when the timer stops
  std::jthread timer_;  // last: started after everything it uses
};

}  // namespace halvo::watch
