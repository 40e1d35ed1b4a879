// XXH64 (seed 0) of bytes that arrive piece by piece, such as a download.
// Not thread-safe: one stream per sequence of bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace halvo {

class XXHashStream {
 public:
  XXHashStream();
  ~XXHashStream();
  XXHashStream(const XXHashStream&) = delete;
  XXHashStream& operator=(const XXHashStream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far.
  uint64_t Digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvo
