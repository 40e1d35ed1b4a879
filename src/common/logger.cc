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

#include "common/local_time.h"

namespace halvo {

namespace {

std::string ErrnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

class CopyingWriter : public Writer {
 public:
  CopyingWriter(std::shared_ptr<Writer> base, int fd) : base_(std::move(base)), fd_(fd), file_(fd) {}
  ~CopyingWriter() override { ::close(fd_); }

  Result<void> Write(std::string_view data) override {
    if (auto r = base_->Write(data); !r) return r;
    return file_.Write(data);
  }

 private:
  std::shared_ptr<Writer> base_;
  int fd_;
  FdWriter file_;
};

}  // namespace

void LineWriter::WriteLine(const std::string& message) {
  std::string line = LocalTimestampPrefix();
  std::lock_guard lock(mu_);
  line += prefix_;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)dest_->Write(line);
}

Logger::Logger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err)
    : debug_(out, "DEBUG: "), info_(out, "INFO:  "), error_(err, "ERROR: "), fatal_(err, "FATAL: ") {}

void Logger::ExitNow() { std::_Exit(1); }

std::unique_ptr<Logger> NewLogger(std::shared_ptr<Writer> out, std::shared_ptr<Writer> err) {
  return std::make_unique<Logger>(std::move(out), std::move(err));
}

Result<std::shared_ptr<Writer>> LogWriter(std::shared_ptr<Writer> base, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error(ErrnoText("open", path));
  return std::shared_ptr<Writer>(std::make_shared<CopyingWriter>(std::move(base), fd));
}

Result<void> BackupFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(ErrnoText("stat", path));
  std::string target = path + ".1";
  if (::rename(path.c_str(), target.c_str()) != 0) return Error("rename " + path + " " + target + ": " + std::strerror(errno));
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
  g_logger.store(logger.get(), std::memory_order_release);
  if (Owned()) retired.push_back(std::move(Owned()));
  Owned() = std::move(logger);
}

}  // namespace halvo
