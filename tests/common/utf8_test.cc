/*
 * Checks UTF-8 validation and the escaping of names that fail it, with tables of raw byte strings.
 * The two functions meet in the second test, where escaped output must itself pass IsValidUTF8.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(UTF8Test, WellFormedSequencesOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The rejected rows include sequences with the right shape but a forbidden value: c0 af would
  // decode to 0x2f, which fits in one byte, and ed a0 80 to the surrogate U+D800. The limit is
  // tested from both sides, f4 8f bf bf being U+10FFFF and f4 90 80 80 one above it.
  const Case kCases[] = {
      {"empty", "", true},
      {"ascii", "plain name.txt", true},
      {"two bytes", "r\xc3\xa9sum\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone 0xff", "bad\xff", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut at the end", "ab\xe2\x82", false},
      {"cut before a slash", "\xe2\x82/x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUTF8(c.text), c.valid);
  }
}

TEST(UTF8Test, EscapingWritesStrayBytesAndBackslashesSoNamesStayApart) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  // Doubling backslashes keeps the mapping unambiguous: the single byte 0xff becomes \xff, while a
  // name that already spells out \xff becomes \\xff.
  const Case kCases[] = {
      {"valid text passes", "r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
      {"two stray bytes", "bad\xff\xfename", "bad\\xff\\xfename"},
      {"the other order differs", "bad\xfe\xffname", "bad\\xfe\\xffname"},
      {"a cut sequence byte by byte", "a\xe2\x82/b", "a\\xe2\\x82/b"},
      {"a backslash is doubled", "a\\xff", "a\\\\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeInvalidUTF8(c.text), c.escaped);
    EXPECT_TRUE(IsValidUTF8(EscapeInvalidUTF8(c.text)));
  }
}

}  // namespace
}  // namespace halvo
