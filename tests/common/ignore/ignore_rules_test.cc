// The rules of an ignore file, case by case: each line of the syntax, which
// line decides, re-including, and lines that do not compile.
#include "common/ignore/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvo::ignore {
namespace {

// One small ignore file and one question put to it. Nothing is read from disk, so a case must say
// itself whether its path is a directory.
struct Case {
  const char* name;
  const char* rules;
  const char* path;
  // Matters for patterns with a slash at the end: "logs/" leaves out "logs" when this is true and
  // has no say when it is false.
  bool isDirectory;
  bool leftOut;
  int line;  // the deciding line, 0 for none
};

// DecidePath: the path's own lines, and the directories above it.
const Case kCases[] = {
    // Lines that are no patterns.
    {"no rules", "", "a.txt", false, false, 0},
    {"comment", "#a.txt\n", "#a.txt", false, false, 0},
    {"escaped hash is a pattern", "\\#a.txt\n", "#a.txt", false, true, 1},
    {"blank and comment lines count", "\n# x\n\na.txt\n", "a.txt", false, true, 4},
    {"CRLF line end", "a.txt\r\nb.txt\r\n", "b.txt", false, true, 2},
    {"trailing spaces trimmed", "a.txt   \n", "a.txt", false, true, 1},
    {"escaped trailing space kept", "a\\ \n", "a ", false, true, 1},
    {"escaped trailing space not trimmed away", "a\\ \n", "a", false, false, 0},
    // Wildcards.
    {"star within a name", "*.log\n", "sub/x.log", false, true, 1},
    {"star does not cross a slash", "a*z\n", "ab/cz", false, false, 0},
    {"anchored star stays in its segment", "/a/*\n", "a/b/c", false, true, 1},  // a/b is left out above it
    {"anchored star matches one level", "a/*.c\n", "a/b/c.c", false, false, 0},
    {"question mark one character", "?.c\n", "x.c", false, true, 1},
    {"question mark not two", "?.c\n", "xy.c", false, false, 0},
    {"question mark not a slash", "a?b\n", "a/b", false, false, 0},
    {"class", "[abc].c\n", "b.c", false, true, 1},
    {"class range", "[0-9].c\n", "7.c", false, true, 1},
    {"class outside the range", "[0-9].c\n", "x.c", false, false, 0},
    {"class negated with !", "[!a].c\n", "b.c", false, true, 1},
    {"class negated with ! excludes", "[!a].c\n", "a.c", false, false, 0},
    {"class negated with ^", "[^a].c\n", "a.c", false, false, 0},
    {"bracket first in class", "[]]x\n", "]x", false, true, 1},
    {"named class", "[[:digit:]]x\n", "5x", false, true, 1},
    {"escaped star is literal", "a\\*\n", "a*", false, true, 1},
    {"escaped star is not a wildcard", "a\\*\n", "ab", false, false, 0},
    {"escaped bang is a name", "\\!a\n", "!a", false, true, 1},
    // Anchoring.
    {"leading slash anchors", "/build\n", "build", true, true, 1},
    {"leading slash not deeper", "/build\n", "src/build", true, false, 0},
    {"no slash matches at any depth", "build\n", "src/build", true, true, 1},
    {"middle slash anchors", "doc/x.txt\n", "doc/x.txt", false, true, 1},
    {"middle slash not deeper", "doc/x.txt\n", "a/doc/x.txt", false, false, 0},
    // Directories only.
    {"trailing slash matches a directory", "logs/\n", "logs", true, true, 1},
    {"trailing slash not a file", "logs/\n", "logs", false, false, 0},
    {"trailing slash anywhere", "logs/\n", "a/logs", true, true, 1},
    {"inside a directory-only match", "logs/\n", "logs/today.txt", false, true, 1},
    // Double stars.
    {"**/ any depth", "**/cache\n", "a/b/cache", true, true, 1},
    {"**/ at the root too", "**/cache\n", "cache", true, true, 1},
    {"/** everything inside", "out/**\n", "out/x/y", false, true, 1},
    {"/** not the directory itself", "out/**\n", "out", true, false, 0},
    {"/**/ zero directories", "a/**/b\n", "a/b", false, true, 1},
    {"/**/ one directory", "a/**/b\n", "a/x/b", false, true, 1},
    {"/**/ several directories", "a/**/b\n", "a/x/y/z/b", false, true, 1},
    {"/**/ not elsewhere", "a/**/b\n", "c/a/x/b", false, false, 0},
    {"** inside a name is a star", "a**b\n", "a/x/b", false, false, 0},
    // Negation and order.
    {"last match decides", "*.tmp\n!keep.tmp\n", "keep.tmp", false, false, 2},
    {"last match decides again", "!keep.tmp\n*.tmp\n", "keep.tmp", false, true, 2},
    {"others still left out", "*.tmp\n!keep.tmp\n", "a.tmp", false, true, 1},
    {"no re-including inside a left-out directory", "node_modules/\n!node_modules/keep.js\n",
     "node_modules/keep.js", false, true, 1},
    {"re-including a directory", "build/\n!build/\n", "build/a", false, false, 0},
    {"inside /** re-included", "out/**\n!out/keep\n", "out/keep", false, false, 2},
};

TEST(IgnoreRulesTest, DecidesEachCaseAsGitignoreFilesDo) {
  for (const Case& c : kCases) {
    // Names the case in a failure, since all of them run through the same few checks.
    SCOPED_TRACE(c.name);
    std::vector<Problem> problems;
    IgnoreRules rules = IgnoreRules::Parse(c.rules, &problems);
    // The rules of each case must compile. A pattern that was reported and skipped could otherwise
    // pass for one that does not match.
    EXPECT_TRUE(problems.empty());
    Decision d = rules.DecidePath(c.path, c.isDirectory);
    EXPECT_EQ(d.LeftOut(), c.leftOut);
    EXPECT_EQ(d.line, c.line);
  }
}

TEST(IgnoreRulesTest, DecisionNamesTheLineAsWritten) {
  IgnoreRules rules = IgnoreRules::Parse("# header\n  \n*.tmp   \n!keep.tmp\n");
  Decision left = rules.Decide("a.tmp", false);
  EXPECT_EQ(left.verdict, Decision::Verdict::kLeftOut);
  EXPECT_EQ(left.line, 3);
  // The spaces after the pattern are gone from the reported text, while the "!" of the other line
  // stays in it.
  EXPECT_EQ(left.pattern, "*.tmp");
  Decision kept = rules.Decide("keep.tmp", false);
  // Being taken back is a verdict of its own, distinct from no line having matched, though the
  // path is kept in both cases.
  EXPECT_EQ(kept.verdict, Decision::Verdict::kReincluded);
  EXPECT_EQ(kept.pattern, "!keep.tmp");
}

TEST(IgnoreRulesTest, LinesThatDoNotCompileAreReportedAndSkippedTheOthersApply) {
  std::vector<Problem> problems;
  IgnoreRules rules = IgnoreRules::Parse("a.txt\n[abc\n*.tmp\n[[:nope:]]\nx\\\n", &problems);
  // Has to stop the test on a wrong count, because the lines below index into the vector.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].line, 2);
  EXPECT_EQ(problems[0].reason, "unclosed character class");
  EXPECT_EQ(problems[0].pattern, "[abc");
  EXPECT_EQ(problems[1].line, 4);
  EXPECT_EQ(problems[1].reason, "unknown character class [:nope:]");
  EXPECT_EQ(problems[2].line, 5);
  EXPECT_EQ(problems[2].reason, "trailing backslash");
  EXPECT_TRUE(rules.Decide("a.txt", false).LeftOut());
  EXPECT_TRUE(rules.Decide("b.tmp", false).LeftOut());
  // A pattern that does not compile is dropped altogether and is not used as literal text either,
  // so a file of exactly that name is kept.
  EXPECT_FALSE(rules.Decide("[abc", false).LeftOut());
  EXPECT_EQ(rules.Decide("b.tmp", false).line, 3);
}

TEST(IgnoreRulesTest, ManyStarsAgainstALongNameEndQuickly) {
  // Backtracking without the "stop at the slash" rule would take hours here.
  IgnoreRules rules = IgnoreRules::Parse("*a*a*a*a*a*a*a*a*a*a*a*a*b\n**/*a*a*a*a*a*a*a*a*a*a*b\n");
  // Neither path holds a "b", which both patterns need at their end, so no match exists. A matcher
  // that backtracks freely would try every way of sharing the letters out among the stars before
  // giving up.
  std::string name(200, 'a');
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "aaaaaaaa/";
  deep += name;
  // No time is measured: a matcher that is too slow shows itself by not getting past these checks.
  EXPECT_FALSE(rules.Decide(name, false).LeftOut());
  EXPECT_FALSE(rules.Decide(deep, false).LeftOut());
}

}  // namespace
}  // namespace halvo::ignore
