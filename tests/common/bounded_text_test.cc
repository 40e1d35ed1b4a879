/*
 * Checks how BoundedText and QuotedText cut a long text at a byte limit without splitting a UTF-8
 * character, and then name its full size. Both run on the same cases, so the quoted form can be
 * compared with the plain one.
 */
#include "common/bounded_text.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(BoundedTextTest, CutsLongTextsAndNamesTheirSize) {
  struct Case {
    const char* name;
    std::string text;
    // Counts the bytes of the text that may stay; the ellipsis and the size come on top. With
    // limit 4, "abc", C3 A9, "z" would be cut between C3 and A9, so 3 bytes stay, and the size
    // given is the whole 6.
    size_t limit;
    std::string bounded;
    std::string quoted;
  };
  // "é" is two bytes (C3 A9), "€" three (E2 82 AC), "😀" four (F0 9F 98 80).
  const Case kCases[] = {
      {"empty", "", 4, "", "\"\""},
      {"at the limit", "abcd", 4, "abcd", "\"abcd\""},
      {"one past", "abcde", 4, "abcd" + kEllipsis + " (5 bytes)", "\"abcd" + kEllipsis + "\" (5 bytes)"},
      {"cut after a whole sequence", "ab\xC3\xA9xyz", 4, "ab\xC3\xA9" + kEllipsis + " (7 bytes)",
       "\"ab\xC3\xA9" + kEllipsis + "\" (7 bytes)"},
      {"cut inside a two-byte sequence", "abc\xC3\xA9z", 4, "abc" + kEllipsis + " (6 bytes)",
       "\"abc" + kEllipsis + "\" (6 bytes)"},
      {"cut inside a three-byte sequence", "ab\xE2\x82\xACz", 4, "ab" + kEllipsis + " (6 bytes)",
       "\"ab" + kEllipsis + "\" (6 bytes)"},
      {"cut inside a four-byte sequence", "a\xF0\x9F\x98\x80z", 4, "a" + kEllipsis + " (6 bytes)",
       "\"a" + kEllipsis + "\" (6 bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoundedText(c.text, c.limit), c.bounded);
    EXPECT_EQ(QuotedText(c.text, c.limit), c.quoted);
  }
}

TEST(BoundedTextTest, AHugeTextBecomesAShortOne) {
  const std::string huge(262144233, 'x');
  const std::string bounded = BoundedText(huge);
  EXPECT_EQ(bounded, std::string(kQuotedTextBytes, 'x') + kEllipsis + " (262144233 bytes)");
}

}  // namespace
}  // namespace halvo
