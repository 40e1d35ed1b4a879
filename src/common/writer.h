// Byte streams that log lines and other output go to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// A destination for bytes. Implementations are safe for concurrent Write
// calls only where they say so; the Logger serializes its own writes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or returns the error that stopped it.
  virtual Result<void> Write(std::string_view data) = 0;
};

// Unbuffered writers over the process's standard streams (write(2) loops).
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace halvo
