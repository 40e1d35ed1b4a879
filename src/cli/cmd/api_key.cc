/*
 * Tries the sources one after another and returns at the first hit. Flag and environment values
 * pass through as given; only the file's content is trimmed. A missing key is a success holding
 * nullopt, so callers must test the optional as well as the Result.
 */
#include "cli/cmd/api_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace halvo::cli {
namespace {

std::string Trimmed(const std::string& text) {
  const char* kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<std::optional<std::string>> FindAPIKey(const std::string& flagValue, const std::string& configFolder) {
  if (!flagValue.empty()) return std::optional<std::string>(flagValue);
  const char* fromEnvironment = std::getenv(kAPIKeyEnvironment);
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return std::optional<std::string>(fromEnvironment);

  std::string path = (std::filesystem::path(configFolder) / kAPIKeyFileName).string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // ENOTDIR means a part of the folder path is not a directory, so no key file can exist there;
    // other failures, such as a denied permission, are reported.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return ErrnoError("open " + path, errno).Wrap("read api key");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that arrives before any data is not a failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, errno).Wrap("read api key");
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  std::string key = Trimmed(content);
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(key);
}

}  // namespace halvo::cli
