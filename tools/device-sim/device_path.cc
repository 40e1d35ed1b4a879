/*
 * Turns path text into checked elements and elements into places on disk. Text passes
 * SplitDevicePath or JoinedDevicePath first, because Resolve appends what it gets without
 * checking. Contains then judges a resolved path with its links followed, while OpenDirectoryBelow
 * walks down by descriptors and accepts no link.
 */
#include "device_path.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace halvo::device_sim {

Result<std::vector<std::string>> SplitDevicePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("path contains a NUL character");
  if (path.find('\\') != std::string_view::npos) return Fail("path contains a backslash");
  std::vector<std::string> elements;
  size_t start = 0;
  // `<=` admits one last empty element after a trailing "/": "/a//b/" has size 6, the round at
  // start 6 yields "", and start 7 ends the loop with "a" and "b" kept.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "." || element == "..") return Fail("path contains a \"" + std::string(element) + "\" element");
    if (!element.empty()) elements.emplace_back(element);
    start = end + 1;
  }
  return elements;
}

// Repeats the checks and the loop of SplitDevicePath without building a list; a change to the
// rules has to be made in both.
Result<std::string> JoinedDevicePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail("path contains a NUL character");
  if (path.find('\\') != std::string_view::npos) return Fail("path contains a backslash");
  std::string joined;
  joined.reserve(path.size());
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "." || element == "..") return Fail("path contains a \"" + std::string(element) + "\" element");
    if (!element.empty()) {
      if (!joined.empty()) joined += '/';
      joined += element;
    }
    start = end + 1;
  }
  return joined;
}

std::string JoinDevicePath(const std::vector<std::string>& elements) {
  if (elements.empty()) return "/";
  std::string out;
  for (const auto& e : elements) {
    out += '/';
    out += e;
  }
  return out;
}

StorageTree::StorageTree(std::filesystem::path root) : root_(std::move(root)) {
  std::error_code ec;
  canonicalRoot_ = std::filesystem::weakly_canonical(root_, ec);
  // An unresolvable root is compared as given.
  if (ec) canonicalRoot_ = root_;
}

std::filesystem::path StorageTree::Resolve(const std::vector<std::string>& elements) const {
  std::filesystem::path p = root_;
  // An element starting with "/" would replace the whole path here; split elements contain no "/".
  for (const auto& e : elements) p /= e;
  return p;
}

namespace {

// Compares whole elements, so "/data" is no prefix of "/data2/x".
bool IsPrefix(const std::filesystem::path& prefix, const std::filesystem::path& p) {
  auto pi = p.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++pi) {
    if (it->empty()) continue;  // trailing separator of the prefix
    if (pi == p.end() || *pi != *it) return false;
  }
  return true;
}

}  // namespace

bool StorageTree::Contains(const std::filesystem::path& path) const {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  // A path that cannot be resolved counts as outside.
  if (ec) return false;
  return IsPrefix(canonicalRoot_, resolved);
}

// O_NOFOLLOW guards only the last element of a path, hence one openat per element. `relative` must
// already have passed the element checks, since this walk looks only for links.
UniqueFd OpenDirectoryBelow(int dirFd, std::string_view relative) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opening "." gives a descriptor of its own, so the caller's dirFd is never closed here.
  UniqueFd at(::openat(dirFd, ".", kFlags));
  std::string element;
  for (size_t start = 0; at && start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    element.assign(relative.substr(start, end - start));
    start = end + 1;
    if (element.empty()) continue;
    // The new directory is opened before reset closes its parent; a failed open empties `at` and
    // ends the loop.
    at.reset(::openat(at.get(), element.c_str(), kFlags));
  }
  return at;
}

}  // namespace halvo::device_sim
