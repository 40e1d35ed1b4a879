// A long-running child program for tests: started in a process group of its
// own with both output streams on pipes that a reader thread drains into
// lines (so the child never blocks on a full pipe), waited for with
// deadlines, and killed with its whole group when the handle goes.
//
// The child also dies when the thread that started it ends (the parent-death
// signal), so a crashing test leaves no program behind: start children from
// the test's own thread.
//
// Thread-safe: the line tables are guarded; Signal, WaitForExit and the
// destructor are meant for the owning thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wakeup.h"
#include "support/time_scale.h"

namespace halvo::testing {

class ChildProcess {
 public:
  enum Stream { kOut = 0, kErr = 1 };
  struct Line {
    std::string text;  // without its line end
    std::chrono::steady_clock::time_point at;  // when the reader took it
  };

  // Starts argv[0] (a path) with `env` set on top of this process's
  // environment (a value of kUnset removes the variable). Started() tells whether exec succeeded.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Every complete line of the stream so far.
  std::vector<Line> Lines(Stream s) const;
  // Both streams as text, for failure reports (the last `maxLines` of each).
  std::string Transcript(size_t maxLines = 80) const;

  // Waits until `done` holds for the stream's lines or the deadline passes;
  // false on the deadline, or when the stream ended without `done` holding.
  // `done` runs under the handle's lock: it must not call the handle.
  bool WaitFor(Stream s, const std::function<bool(const std::vector<Line>&)>& done, std::chrono::milliseconds deadline);
  // The first line at index `from` or later that contains `text`.
  std::optional<Line> WaitForLine(Stream s, const std::string& text, std::chrono::milliseconds deadline, size_t from = 0);
  // Lines containing `text`.
  size_t Count(Stream s, const std::string& text) const;

  bool Signal(int signal);
  // The exit status, or -1 when it ended by a signal; nullopt when it still
  // runs at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline);

 private:
  void ReadOutput();
  void KillGroup();

  pid_t pid_ = -1;
  int pipes_[2] = {-1, -1};
  Wakeup wake_;  // ends the reader
  std::optional<int> exitStatus_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_[2];
  std::string partial_[2];
  bool ended_[2] = {false, false};
  std::jthread reader_;
};

}  // namespace halvo::testing
