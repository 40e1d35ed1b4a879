// The file half of a log stream: appends every line to a file and, once the
// file has grown past its size limit, renames it to the ".1" generation and
// starts a new one, so a stream never uses much more than twice the limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "common/writer.h"

namespace halvo {

// 10 MiB: at the rate of a busy error stream this keeps days of lines.
inline constexpr uint64_t kLogFileRotateBytes = 10ull << 20;

// Passes each write to `base` first and then, if that succeeded, to the file.
// Thread-safe: writes and the switch to a new file happen under one lock.
class RotatingLogFile : public Writer {
 public:
  // Opens `path` for appending (created rw-rw-rw- before the umask when
  // missing; its folder is not created).
  static Result<std::shared_ptr<RotatingLogFile>> Open(std::shared_ptr<Writer> base, std::string path,
                                                       uint64_t rotateBytes = kLogFileRotateBytes);
  ~RotatingLogFile() override;

  Result<void> Write(std::string_view data) override;

 private:
  RotatingLogFile(std::shared_ptr<Writer> base, std::string path, uint64_t rotateBytes, UniqueFd fd, uint64_t size);
  // Renames the full file to ".1" and opens a new one. When either step
  // fails the lines go on into the old file; the next write tries again.
  void RotateLocked();

  std::shared_ptr<Writer> base_;
  const std::string path_;
  const uint64_t rotateBytes_;
  std::mutex mu_;
  UniqueFd fd_;
  uint64_t size_;
};

}  // namespace halvo
