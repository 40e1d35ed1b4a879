// Collection URLs known to exist on WebDAV servers, shared by all uploads of
// the process. It only saves MKCOL requests after a server has refused a PUT
// for a missing parent; a stale entry costs one more round of MKCOLs, never a
// wrong upload. Thread-safe.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "common/guarded.h"

namespace halvo::remote {

class CollectionCache {
 public:
  static CollectionCache& Instance();

  // The number of leading entries of `chain` (collection URLs, parents
  // first) known to exist: the depth of the deepest known one.
  size_t KnownDepth(const std::vector<std::string>& chain) const;
  // Whether the collection `url` is known to exist.
  bool Known(const std::string& url) const;
  void Add(const std::string& url);
  void Forget(const std::vector<std::string>& chain);

 private:
  // Bounds memory over very many folders; when full it starts over.
  static constexpr size_t kMaxEntries = 100000;
  Guarded<std::unordered_set<std::string>> known_;
};

}  // namespace halvo::remote
