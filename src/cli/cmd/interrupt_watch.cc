#include "cli/cmd/interrupt_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/thread_name.h"

namespace halvo::cli {

namespace {

// Where the handler writes; set while a watch lives.
std::atomic<int> signalPipe{-1};

// Only async-signal-safe calls: one write of one byte.
void OnSignal(int sig) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    (void)::write(fd, &b, 1);
  }
  errno = saved;
}

// The waiter ends when this byte comes: the watch is going.
constexpr char kQuit = 0;

}  // namespace

InterruptWatch::InterruptWatch() : stopped_(Context::Background().WithCancel()) {
  int ends[2];
  if (::pipe(ends) != 0) return;  // no watch: the signals keep their default
  pipeRead_.reset(ends[0]);
  pipeWrite_.reset(ends[1]);
  for (int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(pipeWrite_.get(), F_SETFL, O_NONBLOCK);
  signalPipe.store(pipeWrite_.get());
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
  waiter_ = std::jthread([this] {
    platform::SetThreadName("cli-signals");
    char b = 0;
    while (true) {
      ssize_t n = ::read(pipeRead_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kQuit) return;
      signal_.store(static_cast<unsigned char>(b));
      stopped_.Cancel();
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (!pipeRead_) return;
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  signalPipe.store(-1);
  char quit = kQuit;
  while (::write(pipeWrite_.get(), &quit, 1) < 0 && errno == EINTR) {
  }
  waiter_.join();
}

}  // namespace halvo::cli
