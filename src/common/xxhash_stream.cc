/*
 * Keeps one heap-allocated xxHash state per stream; Digest leaves that state untouched, so more
 * Update calls may follow it.
 */
#include "common/xxhash_stream.h"

#include <xxhash.h>

#include <new>

namespace halvo {

struct XXHashStream::State {
  State() : s(XXH64_createState()) {
    // XXH64_createState returns null when its allocation fails.
    if (s == nullptr) throw std::bad_alloc();
    XXH64_reset(s, 0);
  }
  ~State() { XXH64_freeState(s); }
  XXH64_state_t* s;
};

XXHashStream::XXHashStream() : state_(std::make_unique<State>()) {}

XXHashStream::~XXHashStream() = default;

void XXHashStream::Update(std::string_view bytes) { XXH64_update(state_->s, bytes.data(), bytes.size()); }

uint64_t XXHashStream::Digest() const { return XXH64_digest(state_->s); }

}  // namespace halvo
