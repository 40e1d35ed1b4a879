// The owner of one file descriptor: it closes the descriptor when it goes,
// so no path out of a function leaks one. Move-only; -1 means "owns none".
//
// Not thread-safe: one owner at a time, like the descriptor itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace halvo {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (-1 from a failed open gives an empty owner).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor owned now and takes `fd`.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes the descriptor now and tells how that went: 0, or -1 with errno
  // (a file written through it may report a failed write only here).
  int Close() {
    int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace halvo
