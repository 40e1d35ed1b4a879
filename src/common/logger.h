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
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/format.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo {

class LineWriter {
 public:
  LineWriter(std::shared_ptr<Writer> dest, const char* prefix) : dest_(std::move(dest)), prefix_(prefix) {}
  // Builds header + prefix + message (+ "\n") and writes it in one call. The
  // write's result is ignored: a line that cannot be written is lost.
  void WriteLine(const std::string& message);

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> dest_;
  const char* prefix_;
};

class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err);

  bool DebugMode = false;

  template <typename... Args>
  void Debug(LogFormat format, const Args&... args) {
    debug_.WriteLine(fmt::sprintf(format.text, args...));
  }
  template <typename... Args>
  void Info(LogFormat format, const Args&... args) {
    info_.WriteLine(fmt::sprintf(format.text, args...));
  }
  template <typename... Args>
  void Error(LogFormat format, const Args&... args) {
    error_.WriteLine(fmt::sprintf(format.text, args...));
  }
  // Writes the line and ends the process at once with status 1: no clean-up.
  template <typename... Args>
  [[noreturn]] void Fatal(LogFormat format, const Args&... args) {
    fatal_.WriteLine(fmt::sprintf(format.text, args...));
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
// `base` first and then, if that succeeded, to the file.
Result<std::shared_ptr<Writer>> LogWriter(std::shared_ptr<Writer> base, const std::string& path);

// Renames an existing `path` to `path` + ".1", replacing an older ".1". A
// missing file is reported with the status error and nothing is renamed.
Result<void> BackupFile(const std::string& path);

// The process-wide logger. Until SetLogger is called it writes to standard
// output and standard error. SetLogger is called once at start-up (and by
// tests) before other threads log.
Logger& Log();
void SetLogger(std::unique_ptr<Logger> logger);

}  // namespace halvo
