/*
 * Cleans paths as text, in one pass over the elements between slashes. Ordinary elements go on a
 * stack, ".." pops one, and the result is rebuilt from the root, the unresolved ".." elements and
 * the stack.
 */
#include "common/clean_path.h"

#include <vector>

namespace halvo {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leadingUps = 0;  // ".." elements that climb above a relative start
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // "a/../../b" pops "a", counts one climb and becomes "../b"; "/../b" becomes "/b".
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t n = 0; n < leadingUps; ++n) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += "..";
  }
  for (std::string_view element : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this, the added slash would turn a relative name into a rooted path.
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace halvo
