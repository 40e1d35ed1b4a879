/*
 * Makes a typed folder path absolute and clean, and finds configured folders that overlap with it.
 * Both parts work on the text of the paths; only the current directory is asked of the system.
 */
#include "cli/cmd/folder_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "common/clean_path.h"
#include "common/errno_error.h"

namespace halvo::cli {

namespace {

// Whether `inner` lies strictly below `outer`, both clean and absolute.
bool Inside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return false;
  // The root already ends in the slash that the test below looks for after `outer`, so it needs
  // its own case.
  if (outer == "/") return true;
  // The slash test keeps siblings apart: /ab starts with /a, but the next character is "b".
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

Result<std::string> AbsoluteFolderPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::vector<char> cwd(PATH_MAX);
  // ERANGE means the buffer is too small, so it doubles until the path fits.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return ErrnoError("current directory", errno);
    cwd.resize(cwd.size() * 2);
  }
  return JoinPath(cwd.data(), path);
}

std::vector<std::string> NestedFolderWarnings(const std::string& folder, const std::vector<std::string>& configured) {
  std::vector<std::string> warnings;
  for (const auto& raw : configured) {
    // Cleaned first, because Inside compares characters: "/a/" would not match as the parent of
    // "/a/b".
    const std::string other = CleanPath(raw);
    const bool within = Inside(folder, other);
    if (!within && !Inside(other, folder)) continue;
    const std::string& inner = within ? folder : other;
    const std::string& outer = within ? other : folder;
    warnings.push_back("warning: " + inner + " is inside " + outer +
                       ", which is backed up too: its files will be sent twice");
  }
  return warnings;
}

}  // namespace halvo::cli
