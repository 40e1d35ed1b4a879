#include "common/platform/random_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace halvo::platform {
namespace {

using Fill = Result<void> (*)(unsigned char*, size_t);

// Two 32-byte draws are equal, or all zero, with a chance of 2^-256: either
// means the buffer was not filled.
TEST(RandomBytesTest, EachSourceFillsTheWholeBufferAfresh) {
  const struct {
    const char* name;
    Fill fill;
  } kSources[] = {{"system", RandomBytes}, {"device", RandomBytesFromDevice}};
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    std::array<unsigned char, 33> a{}, b{};
    a.back() = b.back() = 0x5a;  // one byte past the request stays as it was
    ASSERT_TRUE(source.fill(a.data(), 32));
    ASSERT_TRUE(source.fill(b.data(), 32));
    EXPECT_NE(std::memcmp(a.data(), b.data(), 32), 0);
    const std::array<unsigned char, 32> zero{};
    EXPECT_NE(std::memcmp(a.data(), zero.data(), 32), 0);
    EXPECT_EQ(a.back(), 0x5a);
    EXPECT_EQ(b.back(), 0x5a);
  }
}

}  // namespace
}  // namespace halvo::platform
