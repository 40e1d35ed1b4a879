#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errno_error.h"

namespace halvo {

namespace {

UniqueFd OpenForAppend(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
}

}  // namespace

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::Open(std::shared_ptr<Writer> base, std::string path,
                                                               uint64_t rotateBytes) {
  UniqueFd fd = OpenForAppend(path);
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::shared_ptr<RotatingLogFile>(
      new RotatingLogFile(std::move(base), std::move(path), rotateBytes, std::move(fd), size));
}

RotatingLogFile::RotatingLogFile(std::shared_ptr<Writer> base, std::string path, uint64_t rotateBytes, UniqueFd fd,
                                 uint64_t size)
    : base_(std::move(base)), path_(std::move(path)), rotateBytes_(rotateBytes), fd_(std::move(fd)), size_(size) {}

RotatingLogFile::~RotatingLogFile() = default;

Result<void> RotatingLogFile::Write(std::string_view data) {
  if (auto r = base_->Write(data); !r) return r;
  std::lock_guard lock(mu_);
  auto r = FdWriter(fd_.get()).Write(data);
  size_ += data.size();
  if (size_ >= rotateBytes_) RotateLocked();
  return r;
}

void RotatingLogFile::RotateLocked() {
  const std::string older = path_ + ".1";
  // ENOENT: an earlier rotation moved the file and could not open the new one.
  if (::rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) return;
  UniqueFd fd = OpenForAppend(path_);
  if (!fd) return;  // the old descriptor now writes into ".1"; tried again at the next write
  fd_ = std::move(fd);
  size_ = 0;
}

}  // namespace halvo
