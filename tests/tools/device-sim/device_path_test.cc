// Device paths and the backup folder path rule, case by case.
#include <gtest/gtest.h>

#include "backup_folder_path.h"
#include "device_path.h"

namespace halvo::device_sim {
namespace {

TEST(DevicePathTest, SplitKeepsNamesAndRefusesEscapes) {
  struct Case {
    const char* name;
    std::string path;
    // An empty vector is a valid answer, the storage root, while nullopt means the path is
    // refused; the two must stay distinct.
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // Empty parts between slashes vanish, so "//a///b/" gives a and b, but a part that is exactly
  // "." or ".." refuses the whole path, while "a..b" and "..." are ordinary names. The NUL case
  // passes length 4 explicitly, since a plain literal would end at "/a" and test nothing.
  const Case kCases[] = {
      {"empty", "", V{}},
      {"root", "/", V{}},
      {"plain", "/a/b.txt", V{"a", "b.txt"}},
      {"relative", "a/b", V{"a", "b"}},
      {"doubled and trailing slashes", "//a///b/", V{"a", "b"}},
      {"dots inside names", "/a..b/...", V{"a..b", "..."}},
      {"blank and unicode", "/Mes Documents/Été", V{"Mes Documents", "Été"}},
      {"dot dot", "/a/../b", std::nullopt},
      {"leading dot dot", "../b", std::nullopt},
      {"trailing dot dot", "/a/..", std::nullopt},
      {"dot", "/a/./b", std::nullopt},
      {"backslash", "/a\\b", std::nullopt},
      {"NUL", std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SplitDevicePath(c.path);
    // This has to be an ASSERT: the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(DevicePathTest, BackupFolderPathRule) {
  struct Case {
    const char* name;
    const char* requested;
    const char* client;
    const char* folder;
    const char* before;
    const char* want;  // nullptr: refused
  };
  // The rule appends client and folder to the requested path unless they already stand at its end.
  // "/B/u/Docs" holds just part of "/Users/u/Docs", so it still grows to
  // "/B/u/Docs/c1/Users/u/Docs". A root folder adds no names, giving "/B/c1". When the request
  // equals the earlier answer, it comes back unchanged even if it has another shape, as
  // "/Elsewhere" does.
  const Case kCases[] = {
      {"fresh", "/Backup", "c1", "/Users/u/Docs", "", "/Backup/c1/Users/u/Docs"},
      {"answered before", "/Backup/c1/Users/u/Docs", "c1", "/Users/u/Docs", "/Backup/c1/Users/u/Docs", "/Backup/c1/Users/u/Docs"},
      {"answered by another rule", "/Elsewhere", "c1", "/Users/u/Docs", "/Elsewhere", "/Elsewhere"},
      {"names client and folder already", "/B/c1/Users/u/Docs", "c1", "/Users/u/Docs", "", "/B/c1/Users/u/Docs"},
      {"only the folder's tail", "/B/u/Docs", "c1", "/Users/u/Docs", "", "/B/u/Docs/c1/Users/u/Docs"},
      {"root folder", "/B", "c1", "/", "", "/B/c1"},
      {"client with slash", "/B", "a/b", "/f", "", nullptr},
      {"client dot dot", "/B", "..", "/f", "", nullptr},
      {"empty client", "/B", "", "/f", "", nullptr},
      {"empty folder", "/B", "c1", "", "", nullptr},
      {"escaping destination", "/B/..", "c1", "/f", "", nullptr},
      {"escaping folder", "/B", "c1", "/f/../..", "", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = BackupFolderPathFor(c.requested, c.client, c.folder, c.before);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace halvo::device_sim
