// Device paths: the "/"-separated paths of the device's storage tree, as the
// backup service answers them and the WebDAV endpoint receives them.
//
// Every path that comes from outside goes through SplitDevicePath before it
// touches the disk, so no request can name anything outside the tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace halvo::device_sim {

// The elements of `path`. Leading, trailing and repeated "/" are dropped, so
// "", "/" and "//" give no elements. Refused: "." and ".." elements, NUL and
// backslash anywhere (a backslash is a separator on some clients, so
// "..\\x" must not slip through as one harmless name).
Result<std::vector<std::string>> SplitDevicePath(std::string_view path);

// The elements of `path` joined by single "/", without a leading one
// ("a/b" for "/a//b/"): one text instead of a list of them. Refuses what
// SplitDevicePath refuses, with the same texts.
Result<std::string> JoinedDevicePath(std::string_view path);

// Uploads are written to temporaries with this name prefix beside their
// target; they are never served, counted or accepted as a target name.
inline constexpr std::string_view kUploadTemporaryPrefix = ".halvo-upload-";
inline bool IsUploadTemporary(std::string_view name) { return name.starts_with(kUploadTemporaryPrefix); }

// "/a/b" for {"a", "b"}; "/" for none.
std::string JoinDevicePath(const std::vector<std::string>& elements);

// The storage tree on disk. Resolve maps elements below `root`; because the
// elements were checked, the result is lexically inside the root, and
// Contains also refuses paths whose existing part leads outside through a
// symbolic link. Immutable; safe to share between threads.
class StorageTree {
 public:
  // `root` should exist: its resolved form is taken once, here.
  explicit StorageTree(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Resolve(const std::vector<std::string>& elements) const;
  // True when `path` (made by Resolve), after following links in the part
  // that exists, still lies inside the root.
  bool Contains(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path canonicalRoot_;
};

}  // namespace halvo::device_sim
