/*
 * Wakes threads waiting in poll by writing a byte to a non-blocking pipe, with StopSignal setting
 * its time and flag before the write so that a woken thread finds both.
 */
#include "httpserver/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halvo::httpserver {

namespace {

bool setFlags(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

Result<void> WakePipe::Open(WakePipe& p) {
  int fds[2];
  if (::pipe(fds) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(std::string("pipe: ") + std::strerror(err));
  }
  // Stored only once both ends are set up, so a failed Open leaves p unchanged.
  p.read_ = fds[0];
  p.write_ = fds[1];
  return Ok();
}

WakePipe::~WakePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void WakePipe::Notify() {
  char one = 1;
  // A full pipe is readable already; nothing more is needed.
  (void)!::write(write_, &one, 1);
}

void WakePipe::Drain() {
  char buf[256];
  // Ends when the empty pipe makes the non-blocking read return -1.
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

void StopSignal::Fire() {
  if (fired_.load()) return;
  // The time first, so that whoever sees Fired also sees when.
  Clock::rep unset = 0;
  // If two threads race here, the exchange keeps the first time stored.
  firedAt_.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  fired_.store(true);
  pipe_.Notify();
}

}  // namespace halvo::httpserver
