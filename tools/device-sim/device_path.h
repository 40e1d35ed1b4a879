// Device paths: the "/"-separated paths of the device's storage tree, as the
// backup service answers them and the WebDAV endpoint receives them.
//
// Every path that comes from outside goes through SplitDevicePath before it
// touches the disk, so no request can name anything outside the tree.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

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

  // How many times something stored was removed (a DELETE), shared by every
  // copy of the tree: a count taken earlier and equal now tells that no
  // stored file went meanwhile.
  uint64_t Removals() const { return removals_->load(); }
  void NoteRemoval() const { removals_->fetch_add(1); }

 private:
  std::filesystem::path root_;
  std::filesystem::path canonicalRoot_;
  std::shared_ptr<std::atomic<uint64_t>> removals_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Opens the directory `relative` ("a/b"; "" is `dirFd` itself, opened
// again) below the directory open as `dirFd`, element by element, refusing
// every symbolic link on the way: what it opens lies inside `dirFd`'s tree.
// An empty owner with errno set when an element is missing, a link or no
// directory.
UniqueFd OpenDirectoryBelow(int dirFd, std::string_view relative);

}  // namespace halvo::device_sim
