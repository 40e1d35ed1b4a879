/*
 * Keeps file identities in vectors indexed by the list's entry numbers, with a flag beside each
 * telling whether it was set. Set fills them and Find looks the path up in the same list.
 */
#include "agent/backup/hashed_identities.h"

namespace halvo {

HashedIdentities::HashedIdentities(const TextMap<std::string>& listed) : listed_(&listed) {}

void HashedIdentities::Set(std::string_view path, const FileIdentity& identity) {
  if (listed_ == nullptr) return;
  auto it = listed_->find(path);
  if (it == listed_->end()) return;
  // Room for every listed file once the first one is known.
  if (identities_.empty()) {
    identities_.resize(listed_->size());
    set_.resize(listed_->size());
  }
  const size_t i = it.index();
  if (!set_[i]) ++known_;
  identities_[i] = identity;
  set_[i] = true;
}

const FileIdentity* HashedIdentities::Find(std::string_view path) const {
  // Also covers a default-constructed object, whose listed_ is null, and the vectors before the
  // first Set.
  if (known_ == 0) return nullptr;
  auto it = listed_->find(path);
  if (it == listed_->end() || !set_[it.index()]) return nullptr;
  return &identities_[it.index()];
}

void HashedIdentities::Clear() {
  std::vector<FileIdentity>().swap(identities_);
  std::vector<bool>().swap(set_);
  known_ = 0;
}

}  // namespace halvo
