/*
 * Checks the textual clean-up of paths, alone and after joining two parts: repeated separators and
 * "." drop out, and ".." removes the name before it.
 */
#include "common/clean_path.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(CleanPathTest, LexicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // At the root a ".." has nothing to remove and vanishes, so "/../a" gives "/a"; at the start of
  // a relative path it stays, so "a/../.." gives "..". Three dots are an ordinary name.
  const Case kCases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},        {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},   {"/a/b/..", "/a"},  {"/a/b/../..", "/"},
      {"/..", "/"},       {"/../a", "/a"},      {"a/../..", ".."},  {"../../a", "../../a"},
      {"./a", "a"},       {".", "."},           {"a/..", "."},      {"/a/.../b", "/a/.../b"},
      {"/a/b/...", "/a/b/..."}, {"/a/.b/", "/a/.b"}, {"./a/./b/", "a/b"}, {"a/../b", "b"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(CleanPathTest, Join) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/a", "../b"), "/b");
}

}  // namespace
}  // namespace halvo
