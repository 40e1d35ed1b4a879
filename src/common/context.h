// Cancellation context: cancel, deadline, values under private keys, and waits
// that end at once when the context is done.
//
// A Context is a cheap handle (shared state). Children are cancelled with
// their parent; cancelling a child never touches the parent. A deadline is
// enforced by a process-wide timer thread that cancels the context when it
// passes, so every wait on the stop token also ends at the deadline.
//
// All operations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/result.h"

namespace halvo {

// A private key for a context value. Identity is the key object's address, so
// a component declares `static const Key<T> kSomething;` and nobody else can
// read or replace its value by accident.
template <typename T>
class Key {
 public:
  constexpr Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root context: never done until Cancel() is called on it.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // A child that carries `value` under `key`, hiding any value an ancestor
  // carries under the same key.
  template <typename T>
  Context WithValue(const Key<T>& key, std::shared_ptr<T> value) const {
    return WithRawValue(&key, std::static_pointer_cast<void>(std::move(value)));
  }

  // The nearest value under `key`, or nullptr.
  template <typename T>
  std::shared_ptr<T> Value(const Key<T>& key) const {
    return std::static_pointer_cast<T>(RawValue(&key));
  }

  // Cancels this context and all its descendants. Idempotent.
  void Cancel() const;

  bool Done() const;
  // Why the context is done: "context canceled" (kCanceled) or
  // "context deadline exceeded" (kDeadlineExceeded). Only meaningful when
  // Done(); otherwise an Error with an empty text.
  Error Err() const;

  std::stop_token Token() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until pred() holds or the context is done. Returns pred().
  template <typename Lock, typename Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, Clock::duration d, Pred pred) const {
    return cv.wait_for(lock, Token(), d, std::move(pred));
  }

  // Sleeps for `d`. Returns true when the whole time passed, false when the
  // context was done first (at once, without waiting out the time).
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context WithRawValue(const void* key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> RawValue(const void* key) const;
  Context MakeChild(std::optional<Clock::time_point> deadline, const void* key, std::shared_ptr<void> value) const;

  std::shared_ptr<State> state_;
};

}  // namespace halvo
