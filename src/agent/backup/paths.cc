/*
 * Works on paths as text, except NoLinkOnTheWay, which asks the file system about each folder on
 * the way. PathBelow needs the clean form FolderKey gives: with "/a/" as the folder it would not
 * find "/a/b".
 */
#include "agent/backup/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/clean_path.h"
#include "common/errno_error.h"

namespace halvo {

std::string FolderKey(const std::string& path) { return CleanPath(path); }

std::optional<std::string_view> PathBelow(const std::string& folder, std::string_view path) {
  if (folder == "/") {
    // "/" already ends in the slash that the general test below looks for after the folder.
    if (path.size() > 1 && path[0] == '/') return path.substr(1);
    return std::nullopt;
  }
  // The size test comes first, so the index stays in range and "/a/b/" gives nothing for /a/b.
  // "/a/bcd" fails on its 'c'.
  if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
    return path.substr(folder.size() + 1);
  }
  return std::nullopt;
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
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<void> NoLinkOnTheWay(const std::string& folderPath, const std::string& relativePath) {
  std::string path = folderPath;
  // Only parts followed by a slash are checked: "x/y/f" checks x and x/y, not f itself.
  for (size_t start = 0, slash; (slash = relativePath.find('/', start)) != std::string::npos; start = slash + 1) {
    if (slash == start) continue;
    path += "/" + relativePath.substr(start, slash - start);
    struct stat st {};
    // A missing folder is left for the open to report.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ErrnoError("open " + folderPath + "/" + relativePath, ELOOP);
    }
  }
  return Ok();
}

}  // namespace halvo
