// Thins out the write notices of a file that is written many times in a row.
//
// A file copied in 128 KiB chunks would otherwise give one Write per chunk,
// each logged and each waking the backup engine, and would flood the event
// queue. Per file: the first modification gives a Write, further ones within
// `interval` give none, and closing the file after such unreported
// modifications gives one more Write, so the last change of a burst is
// always reported. A file that keeps changing still gives a Write every
// interval, which keeps its folder from looking quiet while it is written.
//
// Not thread-safe: owned by the backend's reader thread.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace halvo::watch {

class WriteThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteThrottle(Clock::duration interval) : interval_(interval) {}

  // True when this modification is to be reported as a Write.
  bool OnModify(const std::string& path, Clock::time_point now);
  // True when the file was closed after modifications not yet reported.
  bool OnCloseWrite(const std::string& path);
  // The file is gone or was renamed away.
  void Forget(const std::string& path) { files_.erase(path); }

  size_t tracked() const { return files_.size(); }

  // Files tracked before old entries are dropped.
  static constexpr size_t kMaxTracked = 4096;

 private:
  struct State {
    Clock::time_point reported;
    bool unreported = false;
  };
  void Prune(Clock::time_point now);

  const Clock::duration interval_;
  std::unordered_map<std::string, State> files_;
};

}  // namespace halvo::watch
