/*
 * Keeps a tree of cancellation states in which a stop travels from parent to child. A child holds
 * its parent alive and registers a callback on the parent's stop token, so stopping a state also
 * stops its descendants, with the same reason unless they had one already. Deadlines are served by
 * one timer thread, which sleeps until the earliest queued time and then stops that state. Values
 * are looked up by walking from a state towards the root.
 */
#include "common/context.h"

#include <functional>
#include <queue>
#include <thread>
#include <vector>

#include "common/platform/thread_name.h"

namespace halvo {

namespace {
enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<Clock::time_point> deadline;  // effective: the earliest of the chain
  std::shared_ptr<State> parent;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // Declared last so it is destroyed first: it refers to this state.
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;

  // The first reason wins: a deadline that passes after a cancel leaves kCanceled in place. The
  // reason is stored before the stop is requested, so whoever sees the stop, child callbacks
  // included, also finds its reason.
  void Stop(int why) {
    int expected = kNone;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

namespace {

// Cancels contexts whose deadline has passed. One thread for the process,
// started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, state});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    // Weak, so a queued deadline doesn't keep a dropped context alive; its entry is simply popped
    // when its time comes.
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() : thread_([this](std::stop_token st) { Run(st); }) {}

  void Run(std::stop_token st) {
    platform::SetThreadName("ctx-deadline");
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        // Ends at the deadline, on a stop request, or when an earlier entry reaches the top. While
        // waiting for 10 s, an added 5 s deadline ends the wait and a 20 s one doesn't.
        cv_.wait_until(lock, st, when, [&] { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      // Stop runs callbacks on this thread, and one that adds a deadline would deadlock on mu_ if
      // it were still held. The state is released unlocked as well, since this may be its last
      // reference.
      lock.unlock();
      if (state) state->Stop(kDeadline);
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // std::greater puts the earliest deadline on top; the default order would put the latest there.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  std::jthread thread_;  // last: joined before the queue goes away
};

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::MakeChild(std::optional<Clock::time_point> deadline, const void* key,
                           std::shared_ptr<void> value) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->key = key;
  child->value = std::move(value);
  child->deadline = state_->deadline;
  // A child can shorten the inherited deadline but not extend it: asking for 10 s under a parent
  // with 5 s left keeps the 5 s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;

  State* raw = child.get();
  State* parent = state_.get();
  // Raw pointers are enough: the callback lives inside the child, which also owns a reference to
  // the parent. A shared_ptr to the child here would form a cycle and leak it. If the parent has
  // already stopped, the callback runs right here, so the child starts out stopped.
  child->onParentStop.emplace(parent->source.get_token(), std::function<void()>([raw, parent] {
                                int why = parent->reason.load();
                                raw->Stop(why == kNone ? kCanceled : why);
                              }));
  // A deadline later than the inherited one needs no timer entry, because the ancestor's stop
  // arrives first. One already past stops the child before it is returned, without waiting for the
  // timer thread.
  if (deadline && child->deadline == deadline) {
    if (Clock::now() >= *deadline) {
      child->Stop(kDeadline);
    } else {
      DeadlineTimer::Instance().Add(*deadline, child);
    }
  }
  return Context(std::move(child));
}

Context Context::WithCancel() const { return MakeChild(std::nullopt, nullptr, nullptr); }

Context Context::WithDeadline(Clock::time_point deadline) const { return MakeChild(deadline, nullptr, nullptr); }

Context Context::WithRawValue(const void* key, std::shared_ptr<void> value) const {
  return MakeChild(std::nullopt, key, std::move(value));
}

std::shared_ptr<void> Context::RawValue(const void* key) const {
  // Starts at this state, so a value set nearer hides one set under the same key further up.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value;
  }
  return nullptr;
}

void Context::Cancel() const { state_->Stop(kCanceled); }

bool Context::Done() const { return state_->source.stop_requested(); }

Error Context::Err() const {
  if (!Done()) return Error();
  if (state_->reason.load() == kDeadline) return Error("context deadline exceeded", Error::Kind::kDeadlineExceeded);
  return Error("context canceled", Error::Kind::kCanceled);
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local variable and the predicate stays false, so only the timeout or the
  // context's stop ends the wait. The result is false if the context has stopped, even when the
  // full time has passed.
  cv.wait_for(lock, Token(), d, [] { return false; });
  return !Done();
}

}  // namespace halvo
