// Ctrl-C (SIGINT) and SIGTERM during a long command: while an
// InterruptWatch lives, both are taken by a thread of its own, which cancels
// Stopped() instead of ending the process, so the command can stop its work
// on the agent and say so.
//
// Make it on the main thread before any other thread starts (the signals are
// blocked there and in every thread started after); its destructor restores
// the signal mask. One at a time per process.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "common/context.h"

namespace halvo::cli {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Cancelled once a signal came.
  const Context& Stopped() const { return stopped_; }
  // The signal that came, or 0.
  int Signal() const { return signal_.load(); }

 private:
  Context stopped_;
  std::atomic<int> signal_{0};
  sigset_t previous_{};
  std::jthread waiter_;
};

}  // namespace halvo::cli
