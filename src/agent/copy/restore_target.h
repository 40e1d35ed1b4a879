// Where a restore writes: the target folder, opened once, and each file
// placed below it through descriptors that never follow a link. A file is
// written to a temporary beside its place and renamed into place only when
// it is complete, so a stopped or failed restore leaves no half file under
// the file's name.
//
// Thread-safe: workers place files at once; making the same directory from
// two of them is fine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/unique_fd.h"
#include "common/result.h"

namespace halvo::copy {

// An open directory below the target, closed with its last user.
struct OpenDir {
  explicit OpenDir(UniqueFd descriptor) : fd(std::move(descriptor)) {}
  const UniqueFd fd;
};

// Refuses a target that a restore must not write to: a relative path, a
// link, something other than a folder, a folder that is not empty (unless
// `overwrite`), the backed-up folder itself (unless `overwrite`) and any
// folder inside it.
Result<void> CheckRestoreTarget(const std::string& folder, const std::string& target, bool overwrite);

// The part of a folder a restore brings back: "" for all of it, else a
// relative path ("photos/2024"); an absolute path or one with ".." is
// refused. The segments come back.
Result<std::vector<std::string>> RestoreSubPath(const std::string& path);

class PlacedFile;

class RestoreTarget {
 public:
  // Makes the folder (with its parents) when it does not exist.
  static Result<std::shared_ptr<RestoreTarget>> Open(const std::string& path);
  ~RestoreTarget();
  RestoreTarget(const RestoreTarget&) = delete;
  RestoreTarget& operator=(const RestoreTarget&) = delete;

  const std::string& path() const { return path_; }

  // Starts the file `segments` (relative to the target), making its
  // directories (0755) as needed. A link or a file on the way is refused.
  Result<std::unique_ptr<PlacedFile>> Begin(const std::vector<std::string>& segments) const;

 private:
  RestoreTarget(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The directory `segments` (below the target), made as needed; the ones
  // opened last are kept, since files of one folder come together.
  Result<std::shared_ptr<OpenDir>> openDir(const std::vector<std::string>& segments) const;

  static constexpr size_t kKeptDirs = 64;
  std::string path_;
  UniqueFd fd_;
  mutable Guarded<std::map<std::string, std::shared_ptr<OpenDir>>> dirs_;
};

class PlacedFile {
 public:
  ~PlacedFile();  // removes the temporary unless it was renamed
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;

  Result<void> Write(std::string_view bytes);
  // Sets the modification time (nanoseconds since the epoch, when given),
  // closes the file and renames it to its name plus `suffix`.
  Result<void> Place(std::optional<int64_t> mtimeNs, const std::string& suffix = "");

 private:
  friend class RestoreTarget;
  PlacedFile(std::shared_ptr<OpenDir> dir, UniqueFd fd, std::string temp, std::string name, std::string path)
      : dir_(std::move(dir)), fd_(std::move(fd)), temp_(std::move(temp)), name_(std::move(name)), path_(std::move(path)) {}
  std::shared_ptr<OpenDir> dir_;
  UniqueFd fd_;  // open until placed
  std::string temp_;
  std::string name_;
  std::string path_;  // for error texts
  bool placed_ = false;
};

}  // namespace halvo::copy
