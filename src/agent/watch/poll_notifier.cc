/*
 * Finds changes by listing each watched directory and comparing the result with the listing kept
 * from the look before. A timer thread, when there is one, calls PollOnce, which can also be
 * called directly; it turns differences into events through Compare and hands them to the queue
 * that Next reads. The kept listings live under mu_, while directories are listed and events
 * queued outside it. Close has to end the queue before it joins the thread.
 */
#include "agent/watch/poll_notifier.h"

#include "common/platform/thread_name.h"

namespace halvo::watch {

namespace {

bool SameContent(const EntryStat& a, const EntryStat& b) {
  // A directory's times change with its entries, which its own watch (or
  // none) reports; only its replacement counts here.
  if (a.isDirectory && b.isDirectory) return a.inode == b.inode;
  return a.inode == b.inode && a.isDirectory == b.isDirectory && a.size == b.size && a.mtimeNs == b.mtimeNs &&
         a.ctimeNs == b.ctimeNs;
}

}  // namespace

// Works out how long ago the change was on the wall clock and takes that off the steady `now`.
// With previous at 100 s and now at 160 s, a change 20 s ago gives 140 s, one 90 s ago gives 100
// s, and one dated in the future gives 160 s.
std::chrono::steady_clock::time_point PollChangeTime(int64_t ctimeNs, std::chrono::steady_clock::time_point previous,
                                                     std::chrono::steady_clock::time_point now,
                                                     std::chrono::system_clock::time_point wallNow) {
  const auto ctime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ctimeNs)));
  const auto ago = wallNow - ctime;
  if (ago <= std::chrono::system_clock::duration::zero()) return now;
  if (ago >= now - previous) return previous;
  return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
}

PollNotifier::PollNotifier(const PollOptions& options) : options_(options), queue_(options.eventCapacity) {
  if (options_.interval <= std::chrono::steady_clock::duration::zero()) return;
  auto wake = Wakeup::Open();
  if (!wake) {
    // A timer that could not be stopped is no timer: this poller looks only
    // when PollOnce is called, and says so.
    queue_.PushError(wake.error().Wrap("poll timer"));
    return;
  }
  // Set before the thread starts, since Loop waits on it from the beginning.
  wake_ = std::move(*wake);
  timer_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

PollNotifier::~PollNotifier() { Close(); }

void PollNotifier::Loop(std::stop_token stop) {
  platform::SetThreadName("halvo-poller");
  // Turns a stop request into a wake-up, so that Close need not sit out the interval. If the stop
  // was requested before this line, the callback runs at once and the request is not lost.
  std::stop_callback onStop(stop, [this] { wake_.Signal(); });
  while (!wake_.Wait(options_.interval)) PollOnce();
}

Result<void> PollNotifier::Add(const std::string& path) {
  // Listed before taking the lock, so a slow directory does not hold up the other calls.
  auto entries = ListEntries(path);
  if (!entries) return entries.error();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (closed_) return Error("notifier is closed");
  // A directory added again keeps its older look, so changes in between
  // are still reported.
  snapshots_.try_emplace(path, Snapshot{std::move(*entries), now});
  return Ok();
}

Result<void> PollNotifier::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (snapshots_.erase(path) == 0) return Error("can't remove non-existent watch: " + path, Error::Kind::kNotWatched);
  return Ok();
}

std::vector<std::string> PollNotifier::WatchList() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(snapshots_.size());
  for (const auto& [path, entries] : snapshots_) paths.push_back(path);
  return paths;
}

void PollNotifier::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    snapshots_.clear();
  }
  // Must come before the join: PollOnce may be waiting in PushEvent on a full queue, and without a
  // reader only closing wakes it.
  queue_.Close();
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

Notice PollNotifier::Next(const Context& ctx) { return queue_.Next(ctx); }

void PollNotifier::PollOnce() {
  if (polling_.exchange(true)) return;
  std::vector<std::string> dirs = WatchList();
  std::vector<Event> events;
  for (const auto& dir : dirs) {
    auto now = ListEntries(dir);
    LookTimes times{{}, std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    std::lock_guard lock(mu_);
    auto it = snapshots_.find(dir);
    if (it == snapshots_.end()) continue;  // removed meanwhile
    if (!now) {
      // A directory that is gone leaves the list, as a native watch does;
      // one that cannot be read now keeps its last look.
      if (now.error().Is(Error::Kind::kNotFound)) {
        snapshots_.erase(it);
        // A watched parent misses the name in its own listing and reports it, so a second Remove
        // is avoided.
        if (snapshots_.count(ParentOf(dir)) == 0) events.push_back(Event{dir, kRemove});
      }
      continue;
    }
    times.previous = it->second.lookedAt;
    Compare(dir, it->second.entries, *now, times, events);
    it->second = Snapshot{std::move(*now), times.now};
  }
  // Pushed without mu_, as PushEvent waits while the queue is full and would otherwise block Add,
  // Remove and Close.
  for (auto& e : events) {
    if (!queue_.PushEvent(std::move(e))) break;  // closed
  }
  polling_ = false;
}

void PollNotifier::Compare(const std::string& dir, const std::vector<EntryStat>& before,
                           const std::vector<EntryStat>& after, const LookTimes& times, std::vector<Event>& out) {
  auto changedAt = [&](const EntryStat& e) { return PollChangeTime(e.ctimeNs, times.previous, times.now, times.wallNow); };
  // Both are sorted by name: one merge pass.
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].name < after[j].name)) {
      out.push_back(Event{JoinPath(dir, before[i++].name), kRemove, times.now});
    } else if (i == before.size() || after[j].name < before[i].name) {
      const EntryStat& b = after[j++];
      out.push_back(Event{JoinPath(dir, b.name), kCreate, changedAt(b)});
    } else {
      const EntryStat& a = before[i++];
      const EntryStat& b = after[j++];
      // The name now belongs to another inode or type: one Create stands for the replacement, with
      // no Remove before it.
      if (a.inode != b.inode || a.isDirectory != b.isDirectory) {
        out.push_back(Event{JoinPath(dir, b.name), kCreate, changedAt(b)});
      } else if (!SameContent(a, b)) {
        out.push_back(Event{JoinPath(dir, b.name), kWrite, changedAt(b)});
      }
    }
  }
}

}  // namespace halvo::watch
