/*
 * Checks how a destination path becomes the path of a URL. SplitRemotePath cuts it into segments
 * and refuses "..", EncodeSegment percent-encodes one segment, and EncodePath joins the encoded
 * segments with slashes. Splitting comes first, because a slash inside a segment is encoded and no
 * longer separates.
 */
#include "agent/remote/remote_path.h"

#include <gtest/gtest.h>


namespace halvo::remote {
namespace {

TEST(RemotePathTest, EncodesEverythingButUnreservedBytes) {
  struct Case {
    const char* name;
    std::string segment;
    std::string want;
  };
  // Encoding works on bytes, not characters: "ü" is C3 BC in UTF-8 and becomes "%C3%BC".
  const Case kCases[] = {
      {"plain", "report-2023_v1.0~x.txt", "report-2023_v1.0~x.txt"},
      {"blank", "a b", "a%20b"},
      {"url delimiters", "%#?&=+;:@", "%25%23%3F%26%3D%2B%3B%3A%40"},
      {"slash inside a segment", "a/b", "a%2Fb"},
      {"non-ASCII", "\xC3\xBC\xE2\x82\xAC", "%C3%BC%E2%82%AC"},
      {"control and high bytes", std::string("\x01\x7F\xFF", 3), "%01%7F%FF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeSegment(c.segment), c.want);
  }
}

TEST(RemotePathTest, SplitsDropsEmptyAndDotSegmentsAndRefusesParent) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}}, {".", {}}, {"/", {}}, {"/a/b", {"a", "b"}}, {"a//./b/", {"a", "b"}}, {"/a b/ü", {"a b", "ü"}},
      {"/...", {"..."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = SplitRemotePath(c.path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // ".." is refused even where it would stay below the root, as in "/a/../b"; "..." above is an
  // ordinary name.
  for (const char* bad : {"..", "/a/../b", "a/.."}) {
    SCOPED_TRACE(bad);
    auto got = SplitRemotePath(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid remote path \"" + std::string(bad) + "\": \"..\" is not allowed");
  }
  // No segments at all still give a valid path, the root.
  EXPECT_EQ(EncodePath({}), "/");
  EXPECT_EQ(EncodePath({"a b", "c"}), "/a%20b/c");
}

}  // namespace
}  // namespace halvo::remote
