// Waking a thread that waits in poll(2): Signal makes fd() readable, and it
// stays readable until Drain. A wake-up that is never drained wakes every
// later wait too, in every thread, which is how a stop is told to all of
// them at once.
//
// The descriptors come from the platform: an eventfd where the system has
// one (one descriptor, a counter), a non-blocking pipe elsewhere
// (common/platform/wakeup_*.cc). Both are closed on exec.
//
// Signal and Drain are thread-safe; Signal is async-signal-safe and never
// blocks. Move-only; a default-made Wakeup owns nothing and is never
// readable.
#pragma once

#include <chrono>

#include "common/result.h"
#include "common/unique_fd.h"

namespace halvo {

class Wakeup {
 public:
  // "eventfd: Too many open files" (or "pipe: ...") when the system has no
  // descriptor to spare.
  static Result<Wakeup> Open();

  Wakeup() = default;

  // For poll(2): readable once Signal has been called, until Drain.
  int fd() const { return read_.get(); }
  void Signal() const;
  void Drain() const;

  // Waits until the wake-up is signalled (true) or `timeout` has passed
  // (false), for a thread that waits on nothing else. It does not drain.
  bool Wait(std::chrono::steady_clock::duration timeout) const;

 private:
  Wakeup(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  int writeFd() const { return write_ ? write_.get() : read_.get(); }

  UniqueFd read_;
  UniqueFd write_;  // a pipe's write end; empty where one descriptor serves both
};

}  // namespace halvo
