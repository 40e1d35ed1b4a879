// The agent's leveled logger.
//
// Lines look like "2023/12/01 11:04:05 INFO:  version: 0.0.1\n": local date and
// time, a 7-character level prefix, the printf-style message, and a line end
// unless the message already ends with one. Each level has its own line
// writer with its own lock; a line reaches its destination in one Write.
//
// Formats must be string literals (LogFormat only accepts constants), so a
// text that came from an error or from outside is always an argument, never a
// format. %s prints a text, %d a decimal integer, %f six decimals.
//
// Error lines that repeat the same text within a second are folded into one
// line with their count (see RepeatFilter); the other levels are never folded.
//
// Arguments held in std::string or std::string_view are data (paths, error
// texts, answers): their control characters are escaped, so no such text can
// end a line and forge the next. Character pointers are the program's own
// constant texts and go as they are.
#pragma once

#include <fmt/printf.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/control_escape.h"
#include "common/format.h"
#include "common/log_file.h"
#include "common/repeat_filter.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo {

// Where folding writers take the time from; tests pass a clock of their own.
using SteadyNowFn = std::function<std::chrono::steady_clock::time_point()>;

class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> dest, const char* prefix) : dest_(std::move(dest)), prefix_(prefix) {}
  // A writer that folds repeated lines. A thread of its own, started at the
  // first folded line, writes a burst's count once its second has passed.
  LineWriter(std::shared_ptr<Writer> dest, const char* prefix, SteadyNowFn now);
  // Writes the count of lines still folded.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Builds header + prefix + message (+ "\n") and writes it in one call. The
  // write's result is ignored: a line that cannot be written is lost.
  void WriteLine(const std::string& message);

 private:
  void WriteLocked(const std::vector<std::string>& messages);
  void FlushFolded(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any folded_;
  std::shared_ptr<Writer> dest_;
  const char* prefix_;
  SteadyNowFn now_;
  std::optional<RepeatFilter> repeats_;
  std::jthread flusher_;
};

namespace log_detail {
template <typename T>
const T& Arg(const T& value) {
  return value;
}
inline std::string Arg(const std::string& text) { return EscapeControlCharacters(text); }
inline std::string Arg(std::string_view text) { return EscapeControlCharacters(text); }
}  // namespace log_detail

class Logger {
 public:
  // `now` is the error writer's clock for folding repeats (steady_clock when
  // empty).
  Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, SteadyNowFn now = {});

  bool DebugMode = false;

  template <typename... Args>
  void Debug(LogFormat format, const Args&... args) {
    debug_.WriteLine(fmt::sprintf(format.text, log_detail::Arg(args)...));
  }
  template <typename... Args>
  void Info(LogFormat format, const Args&... args) {
    info_.WriteLine(fmt::sprintf(format.text, log_detail::Arg(args)...));
  }
  template <typename... Args>
  void Error(LogFormat format, const Args&... args) {
    error_.WriteLine(fmt::sprintf(format.text, log_detail::Arg(args)...));
  }
  // Writes the line and ends the process at once with status 1: no clean-up.
  template <typename... Args>
  [[noreturn]] void Fatal(LogFormat format, const Args&... args) {
    fatal_.WriteLine(fmt::sprintf(format.text, log_detail::Arg(args)...));
    ExitNow();
  }

 private:
  [[noreturn]] static void ExitNow();

  LineWriter debug_;
  LineWriter info_;
  LineWriter error_;
  LineWriter fatal_;
};

std::unique_ptr<Logger> NewLogger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);

// Opens `path` for appending (created rw-rw-rw- before the umask when missing;
// its folder is not created) and returns a writer that passes each write to
// `base` first and then, if that succeeded, to the file. Past `rotateBytes`
// the file becomes `path` + ".1" and a new one is started (RotatingLogFile).
Result<std::shared_ptr<Writer>> LogWriter(std::shared_ptr<Writer> base, const std::string& path,
                                          uint64_t rotateBytes = kLogFileRotateBytes);

// Renames an existing `path` to `path` + ".1", replacing an older ".1". A
// missing file is reported with the status error and nothing is renamed.
Result<void> BackupFile(const std::string& path);

// The process-wide logger. Until SetLogger is called it writes to standard
// output and standard error. SetLogger is called once at start-up (and by
// tests) before other threads log.
Logger& Log();
void SetLogger(std::unique_ptr<Logger> logger);

}  // namespace halvo
