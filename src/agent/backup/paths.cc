/*
 * Builds path and address strings for the backup code from the text alone; only the link check
 * looks at the file system.
 */
#include "agent/backup/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace halvo {

std::string TrimOneTrailingSlash(const std::string& path) {
  // Just one slash goes: "a//" becomes "a/".
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string FileOfFolder(const std::string& folderPath, const std::string& relativePath) {
  std::string path;
  path.reserve(folderPath.size() + 1 + relativePath.size());
  path = folderPath;
  if (!path.empty() && path.back() != '/') path += '/';
  path += relativePath;
  return path;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host marks an IPv6 literal: ::1 and 80 give [::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<void> NoLinkOnTheWay(const std::string& folderPath, const std::string& relativePath) {
  std::string path = folderPath;
  // For a/b/c.txt this checks a and a/b below the folder, but neither the folder itself nor c.txt,
  // which has no slash after it.
  for (size_t start = 0, slash; (slash = relativePath.find('/', start)) != std::string::npos; start = slash + 1) {
    if (slash == start) continue;
    path += "/" + relativePath.substr(start, slash - start);
    // lstat looks at the link itself, where stat would follow it.
    struct stat st {};
    // A missing folder is left for the open to report.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error("open " + folderPath + "/" + relativePath + ": " + std::strerror(ELOOP));
    }
  }
  return Ok();
}

}  // namespace halvo
