#include "cli/cmd/interrupt_watch.h"

#include <pthread.h>

#include "common/platform/thread_name.h"

namespace halvo::cli {

namespace {

// Wakes the waiter when the watch ends.
constexpr int kWake = SIGUSR2;

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWake);
  return set;
}

}  // namespace

InterruptWatch::InterruptWatch() : stopped_(Context::Background().WithCancel()) {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  waiter_ = std::jthread([this, set] {
    platform::SetThreadName("cli-signals");
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == kWake) return;
      signal_.store(sig);
      stopped_.Cancel();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  pthread_kill(waiter_.native_handle(), kWake);
  waiter_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace halvo::cli
