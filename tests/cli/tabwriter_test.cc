/*
 * Sends sample tables through a TabWriter into a MemoryWriter and compares the text, and checks
 * CharacterCount by itself. The same cases are fed once as whole strings and once byte by byte, so
 * the output may not depend on how the input is split. Two further tests watch the destination
 * during writing: when held lines come out, and what happens after a failed write. Flush ends each
 * run of a case, because an open block or an unfinished line is held until then.
 */
#include "cli/tabwriter.h"

#include <gtest/gtest.h>

#include "support/memory_writer.h"

namespace halvo::cli {
namespace {

using halvo::testing::MemoryWriter;

// The listing's settings: no minimum, padding 3, blanks, right-aligned.
constexpr TabWriterSettings kListing{0, 0, 3, ' ', true};

std::string Format(const TabWriterSettings& settings, std::string_view input) {
  MemoryWriter out;
  TabWriter writer(out, settings);
  EXPECT_TRUE(writer.Write(input).has_value());
  EXPECT_TRUE(writer.Flush().has_value());
  return out.Text();
}

struct Case {
  const char* name;
  TabWriterSettings settings;
  const char* input;
  const char* want;
};

// Under kListing a column is as wide as its widest cell plus 3. For "long label: " that is 12 + 3
// = 15, so "a: " gets 12 blanks in front. Tab padding rounds up instead: "abcdef" needs 6 + 1 = 7,
// which becomes 8, so it takes one tab and "a" takes two.
const Case kCases[] = {
    {"empty input", kListing, "", ""},
    {"no tabs passes through", kListing, "plain\n\nlines\n", "plain\n\nlines\n"},
    {"labels right-aligned to the widest plus padding", kListing,
     "a: \tx\nlong label: \ty\n",
     "            a: x\n"
     "   long label: y\n"},
    {"empty line ends the block", kListing,
     "a\t1\n\nlonger\t2\n",
     "   a1\n"
     "\n"
     "   longer2\n"},
    {"line without tabs ends the block", kListing,
     "a\t1\nbreak\nlonger\t2\n",
     "   a1\n"
     "break\n"
     "   longer2\n"},
    {"last cell of a line is not a column", kListing,
     "k\tshort\nk\ta much longer value\n",
     "   kshort\n"
     "   ka much longer value\n"},
    {"second column only where lines have it", kListing,
     "a\tb\tc\nxx\ty\n",
     "    a   bc\n"
     "   xxy\n"},
    {"nested blocks get their own widths", kListing,
     "a\tb\tlast\nccc\tdddd\tlast\nee\tf\n",
     "     a      blast\n"
     "   ccc   ddddlast\n"
     "    eef\n"},
    {"empty cell is padding only", kListing, "\tv\nwide\tw\n", "       v\n   widew\n"},
    {"width counts UTF-8 characters", kListing,
     "\xc3\xa9t\xc3\xa9\t1\nabcd\t2\n",
     "    \xc3\xa9t\xc3\xa9" "1\n"
     "   abcd2\n"},
    {"invalid byte counts as one character", kListing,
     "\xff\t1\nab\t2\n",
     "    \xff" "1\n"
     "   ab2\n"},
    {"unfinished last line is written by Flush", kListing, "a\tb\nlonger\tc", "        ab\n   longerc"},
    {"left alignment pads after the text", {0, 0, 2, '.', false},
     "a\tx\nabc\ty\n",
     "a....x\n"
     "abc..y\n"},
    {"minimum width applies to narrow columns", {6, 0, 1, ' ', false},
     "a\tx\n",
     "a     x\n"},
    {"tab padding rounds to the tab width", {0, 4, 1, '\t', false},
     "a\tx\nabcdef\ty\n",
     "a\t\tx\n"
     "abcdef\ty\n"},
};

TEST(TabWriterTest, FormatsTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.settings, c.input), c.want);
  }
}

TEST(TabWriterTest, ByteByByteWritesGiveTheSameOutput) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryWriter out;
    TabWriter writer(out, c.settings);
    // Single bytes also split the two-byte characters of the UTF-8 case across calls, so the width
    // has to be counted on the joined text.
    for (const char* p = c.input; *p != '\0'; ++p) ASSERT_TRUE(writer.Write(std::string_view(p, 1)).has_value());
    ASSERT_TRUE(writer.Flush().has_value());
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(TabWriterTest, HoldsBackLinesUntilTheBlockCanNoLongerChange) {
  MemoryWriter out;
  TabWriter writer(out, kListing);
  ASSERT_TRUE(writer.Write("a\t1\n").has_value());
  EXPECT_EQ(out.Text(), "") << "a later, wider cell could still widen the column";
  // The empty line has no tab and so ends the column; the held line must come out now, before any
  // Flush.
  ASSERT_TRUE(writer.Write("\n").has_value());
  EXPECT_EQ(out.Text(), "   a1\n\n");
  ASSERT_TRUE(writer.Flush().has_value());
  EXPECT_EQ(out.Text(), "   a1\n\n");
}

class FailingWriter : public Writer {
 public:
  Result<void> Write(std::string_view) override {
    ++calls;
    return Error("write: No space left on device");
  }
  int calls = 0;
};

TEST(TabWriterTest, ReportsAndKeepsTheFirstWriteError) {
  FailingWriter dest;
  TabWriter writer(dest, kListing);
  auto first = writer.Write("line\n");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "write: No space left on device");
  auto later = writer.Write("more\n");
  ASSERT_FALSE(later.has_value());
  ASSERT_FALSE(writer.Flush().has_value());
  // One call means that the later Write and the Flush returned an error without going to the
  // destination again.
  EXPECT_EQ(dest.calls, 1);
}

TEST(CharacterCountTest, CountsCharactersNotBytes) {
  struct CountCase {
    const char* name;
    std::string_view text;
    size_t want;
  };
  // A byte that belongs to no valid sequence counts as one character: the cut-off E2 82 gives 2,
  // and C0 AF gives 2 because C0 cannot start a sequence.
  const CountCase cases[] = {
      {"ascii", "abc", 3},
      {"two-byte", "\xc3\xa9", 1},
      {"three-byte", "\xe2\x82\xac", 1},
      {"four-byte", "\xf0\x9f\x98\x80", 1},
      {"truncated sequence", "\xe2\x82", 2},
      {"lone continuation byte", "\x80x", 2},
      {"overlong lead", "\xc0\xaf", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharacterCount(c.text), c.want);
  }
}

}  // namespace
}  // namespace halvo::cli
