/*
 * Writes log lines with a time and a level prefix, and holds the process-wide logger. Each level
 * of a Logger is a LineWriter, which may pass its messages through a repeat filter; a background
 * thread then writes the summary of folded repeats when their window ends. The filter and the
 * writes to the destination are guarded by mu_. Log returns the logger last given to SetLogger, or
 * a fallback on standard output and standard error.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/errno_error.h"
#include "common/local_time.h"

namespace halvo {

LineWriter::LineWriter(std::shared_ptr<Writer> dest, const char* prefix, SteadyNowFn now)
    : dest_(std::move(dest)), prefix_(prefix), now_(std::move(now)), repeats_(RepeatFilter{}) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// The flusher is joined before mu_ is taken, because it needs that lock to return from its wait. A
// summary still pending is then written as if its window had ended.
LineWriter::~LineWriter() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  std::lock_guard lock(mu_);
  if (repeats_ && repeats_->Folding()) {
    if (auto summary = repeats_->Expire(repeats_->WindowEnd())) WriteLocked({*summary});
  }
}

void LineWriter::WriteLine(const std::string& message) {
  if (!repeats_) {
    std::lock_guard lock(mu_);
    WriteLocked({message});
    return;
  }
  auto now = now_();
  std::lock_guard lock(mu_);
  auto messages = repeats_->Admit(message, now);
  // Nothing to write means the message was folded. The thread starts at the first such message,
  // under mu_, so there is only one; later messages just wake it.
  if (messages.empty()) {
    if (!flusher_.joinable()) flusher_ = std::jthread([this](std::stop_token stop) { FlushFolded(stop); });
    folded_.notify_all();
    return;
  }
  WriteLocked(messages);
}

// One write for all of `messages`, so a count and the line after it stay
// together; the time is taken once for both.
void LineWriter::WriteLocked(const std::vector<std::string>& messages) {
  const std::string header = LocalTimestampPrefix();
  std::string text;
  for (const auto& message : messages) {
    text += header;
    text += prefix_;
    text += message;
    if (text.back() != '\n') text += '\n';
  }
  (void)dest_->Write(text);
}

void LineWriter::FlushFolded(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!repeats_->Folding()) {
      // Sleeps until something is folded or a stop is requested, and the loop condition then tells
      // which it was.
      folded_.wait(lock, stop, [&] { return repeats_->Folding(); });
      continue;
    }
    auto left = repeats_->WindowEnd() - now_();
    if (left > std::chrono::steady_clock::duration::zero()) {
      // The predicate is never true, so new messages do not cut this wait short; only the time or
      // a stop ends it. The window is then checked again, since it may have changed while the lock
      // was released.
      folded_.wait_for(lock, stop, left, [] { return false; });
      continue;
    }
    if (auto summary = repeats_->Expire(now_())) WriteLocked({*summary});
  }
}

// Only the error stream is given the clock. The prefixes share one width, so messages line up.
Logger::Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, SteadyNowFn now)
    : debug_(out, "DEBUG: "),
      info_(out, "INFO:  "),
      error_(err, "ERROR: ", std::move(now)),
      fatal_(err, "FATAL: ") {}

// Ends the process without running destructors or exit handlers, so a pending repeat summary is
// not written.
void Logger::ExitNow() { std::_Exit(1); }

std::unique_ptr<Logger> NewLogger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  return std::make_unique<Logger>(std::move(out), std::move(err));
}

Result<std::shared_ptr<Writer>> LogWriter(std::shared_ptr<Writer> base, const std::string& path,
                                          uint64_t rotateBytes) {
  auto file = RotatingLogFile::Open(std::move(base), path, rotateBytes);
  if (!file) return file.error();
  return std::shared_ptr<Writer>(std::move(*file));
}

Result<void> BackupFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path, errno);
  std::string target = path + ".1";
  // An earlier ".1" file is replaced by the rename.
  if (::rename(path.c_str(), target.c_str()) != 0) return ErrnoError("rename " + path + " " + target, errno);
  return Ok();
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::unique_ptr<Logger>& Owned() {
  static std::unique_ptr<Logger> owned;
  return owned;
}
}  // namespace

Logger& Log() {
  // Pairs with the release store in SetLogger, so a logger seen here is fully constructed.
  if (Logger* l = g_logger.load(std::memory_order_acquire)) return *l;
  static Logger fallback(StdoutWriter(), StderrWriter());
  return fallback;
}

void SetLogger(std::unique_ptr<Logger> logger) {
  // The previous logger is kept alive: another thread may still hold a
  // reference from Log() while it finishes a line.
  static std::mutex mu;
  static std::vector<std::unique_ptr<Logger>> retired;
  std::lock_guard lock(mu);
  // A null logger makes Log use the fallback again. The raw pointer stays valid after the move
  // below, which hands over ownership but leaves the object where it is.
  g_logger.store(logger.get(), std::memory_order_release);
  if (Owned()) retired.push_back(std::move(Owned()));
  Owned() = std::move(logger);
}

}  // namespace halvo
