/*
 * Copies each write to another writer and to a file that is renamed away when it grows too large.
 * Write passes the data on, appends it under the lock, adds its length to size_ and rotates once
 * the limit is reached. RotateLocked closes the old descriptor only when it has a new one, so fd_
 * stays usable if a step fails.
 */
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errno_error.h"

namespace halvo {

namespace {

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::Open(std::shared_ptr<Writer> base, std::string path,
                                                               uint64_t rotateBytes) {
  int fd = OpenForAppend(path);
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st {};
  // The size of an existing file counts towards the limit; if it cannot be read, counting starts
  // at 0.
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::shared_ptr<RotatingLogFile>(new RotatingLogFile(std::move(base), std::move(path), rotateBytes, fd, size));
}

RotatingLogFile::RotatingLogFile(std::shared_ptr<Writer> base, std::string path, uint64_t rotateBytes, int fd,
                                 uint64_t size)
    : base_(std::move(base)), path_(std::move(path)), rotateBytes_(rotateBytes), fd_(fd), size_(size) {}

RotatingLogFile::~RotatingLogFile() { ::close(fd_); }

Result<void> RotatingLogFile::Write(std::string_view data) {
  if (auto r = base_->Write(data); !r) return r;
  std::lock_guard lock(mu_);
  auto r = FdWriter(fd_).Write(data);
  size_ += data.size();
  // Rotation follows the write, so the data of one call is not split between two files.
  if (size_ >= rotateBytes_) RotateLocked();
  return r;
}

// Called with mu_ held. On failure size_ stays at or above the limit, which is what makes the next
// write try again.
void RotatingLogFile::RotateLocked() {
  const std::string older = path_ + ".1";
  // ENOENT: an earlier rotation moved the file and could not open the new one.
  if (::rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) return;
  int fd = OpenForAppend(path_);
  if (fd < 0) return;  // the old descriptor now writes into ".1"; tried again at the next write
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
}

}  // namespace halvo
