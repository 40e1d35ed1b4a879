// Patterns that hold a backtracking matcher for seconds to hours still get
// the right answer; their cost is measured by bench/ignore_patterns_bench
// (under 10 ms a path), here only what they decide.
#include "common/ignore/glob.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ignore/ignore_rules.h"

namespace halvo::ignore {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each pattern becomes a rules text of one line and goes through IgnoreRules::Parse and Decide, so
// the rule layer is checked together with the matcher; the test below calls Glob directly.
TEST(GlobTest, HostilePatternsDecideRight) {
  const std::string stars = "**/a*a*a*a*a*a*a*b";
  struct Case {
    const char* name;
    std::string pattern;
    std::string path;
    bool directory;
    bool leftOut;
  };
  const Case kCases[] = {
      {"7 stars, directory of 100 a", stars, Repeat("a", 100), true, false},
      {"7 stars, directory of 200 a", stars, Repeat("a", 200), true, false},
      {"7 stars, the b at the end", stars, "x/" + Repeat("a", 199) + "b", false, true},
      {"7 stars, six a only", stars, "aaaaaab", false, false},
      {"7 stars, seven a", stars, "d/aaaaaaab", false, true},
      {"7 stars never cross a /", stars, "aaaa/aaab", false, false},
      {"40 stars, name of 4096 a", Repeat("*a", 40) + "*b", Repeat("a", 4096), false, false},
      {"40 stars, the b at the end", Repeat("*a", 40) + "*b", Repeat("a", 4095) + "b", false, true},
      {"30 ** segments, 100 deep, no x", Repeat("**/", 30) + "x", Repeat("a/", 100) + "y", false, false},
      {"30 ** segments, 100 deep, x", Repeat("**/", 30) + "x", Repeat("a/", 100) + "x", false, true},
      {"30 ** segments, x at the top", Repeat("**/", 30) + "x", "x", false, true},
      {"a/** x 20, 400 deep, no b", Repeat("a/**/", 20) + "b", Repeat("a/", 400) + "c", false, false},
      {"a/** x 20, 400 deep, b", Repeat("a/**/", 20) + "b", Repeat("a/", 400) + "b", false, true},
      {"a/** x 20, too few a", Repeat("a/**/", 20) + "b", Repeat("a/", 19) + "b", false, false},
      {"classes and stars, no 0", Repeat("[a-z]*", 60) + "0", Repeat("q", 2000), false, false},
      {"classes and stars, 0", Repeat("[a-z]*", 60) + "0", Repeat("q", 2000) + "0", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rules = IgnoreRules::Parse(c.pattern + "\n");
    EXPECT_EQ(rules.Decide(c.path, c.directory).LeftOut(), c.leftOut);
  }
}

// Each way a star may stand for nothing, or "**/" for no directory.
TEST(GlobTest, StarsAndDoubleStarsMayMatchNothing) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case kCases[] = {
      {"a*", "a", true},          {"*a*", "a", true},        {"**/b", "b", true},
      {"a/**/b", "a/b", true},    {"a/**/b", "a/x/y/b", true}, {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},    {"a/**", "b/x", false},    {"a**b", "ab", true},
      {"a*b", "a/b", false},      {"a?b", "a/b", false},     {"[!a]", "/", false},
      {"**/**/x", "x", true},     {"**/**/x", "p/q/x", true}, {"*", "", true},
      {"?", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto g = Glob::Compile(c.pattern);
    // A pattern that does not compile ends the whole test here, so later rows do not run and g is
    // not dereferenced without a glob in it.
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->Matches(c.text), c.matches);
  }
}

}  // namespace
}  // namespace halvo::ignore
