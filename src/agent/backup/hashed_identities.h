// What the files of one transfer list were when they were hashed, from the
// folder's hash cache: the transfer checks each upload against it. A list
// can name a million files, so the identities are kept by the list's entry
// numbers and no path is stored a second time.
#pragma once

#include <string_view>
#include <vector>

#include "agent/backup/hash_cache.h"
#include "common/text_map.h"

namespace halvo {

class HashedIdentities {
 public:
  // Nothing known of any file.
  HashedIdentities() = default;
  // For the files of `listed`, which must outlive this and stay unchanged.
  explicit HashedIdentities(const TextMap<std::string>& listed);

  // Records `identity` for `path` if it is listed (otherwise nothing).
  void Set(std::string_view path, const FileIdentity& identity);
  // The identity recorded for `path`, or null.
  const FileIdentity* Find(std::string_view path) const;
  // How many of the listed files have one.
  size_t size() const { return known_; }
  // Back to nothing known.
  void Clear();

 private:
  const TextMap<std::string>* listed_ = nullptr;
  std::vector<FileIdentity> identities_;  // by the list's entry number
  std::vector<bool> set_;
  size_t known_ = 0;
};

}  // namespace halvo
