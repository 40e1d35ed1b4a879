/*
 * Sends bytes straight to a file descriptor, with one shared writer each for standard output and
 * standard error.
 */
#include "common/writer.h"

#include <unistd.h>

#include <cerrno>

#include "common/errno_error.h"

namespace halvo {

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    // write(2) may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::shared_ptr<Writer> StdoutWriter() {
  static auto w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

}  // namespace halvo
