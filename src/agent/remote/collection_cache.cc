/*
 * Answers from a guarded set of URLs how much of a collection chain needs no MKCOL. An answer may
 * be outdated when the caller acts on it, since another upload can add or forget URLs in between.
 */
#include "agent/remote/collection_cache.h"

namespace halvo::remote {

CollectionCache& CollectionCache::Instance() {
  // Never destroyed: upload tasks that outlive main may still use it.
  static auto* cache = new CollectionCache();
  return *cache;
}

size_t CollectionCache::KnownDepth(const std::vector<std::string>& chain) const {
  return known_.With([&](const auto& known) {
    // Searches from the deepest entry up: with only the second of three URLs known the result is
    // 2, although the first is absent.
    for (size_t depth = chain.size(); depth > 0; --depth) {
      if (known.count(chain[depth - 1])) return depth;
    }
    return size_t{0};
  });
}

bool CollectionCache::Known(const std::string& url) const {
  return known_.With([&](const auto& known) { return known.count(url) != 0; });
}

void CollectionCache::Add(const std::string& url) {
  known_.With([&](auto& known) {
    // Clearing comes before the insert, so the new URL survives the reset.
    if (known.size() >= kMaxEntries) known.clear();
    known.insert(url);
  });
}

void CollectionCache::Forget(const std::vector<std::string>& chain) {
  known_.With([&](auto& known) {
    for (const auto& url : chain) known.erase(url);
  });
}

}  // namespace halvo::remote
