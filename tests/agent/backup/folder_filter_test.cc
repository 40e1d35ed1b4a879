/*
 * Checks what a backup leaves out of a folder: the agent's own folders, names that are not UTF-8,
 * and whatever the ignore file matches. FindOwnFolders turns the agent's absolute paths into paths
 * relative to the backed-up folder, and these together with the loaded ignore rules make a
 * FolderFilter. The size and hash walks ask that filter directly or through a RunFilter, which
 * also remembers the names that are not UTF-8; changed paths are put to the same filter through
 * LeavesOutChangedPath. FolderFilters hands out one filter per folder for as long as its rules
 * hold, and logs which own folders are left out.
 */
#include "agent/backup/folder_filter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs_walk.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Sorted, so that comparisons do not depend on the order in which the map yields its entries.
std::vector<std::string> Keys(const FileSizeMap& sizes) {
  std::vector<std::string> keys;
  for (const auto& [path, size] : sizes) keys.emplace_back(path);
  std::sort(keys.begin(), keys.end());
  return keys;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FindOwnFoldersTest, PlacesEachOwnFolderWithLinksResolved) {
  TempDir dir;
  const std::string home = dir.Join("home");
  fs::create_directories(home + "/.config/agent");
  fs::create_directories(home + "/logs");
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directory_symlink(home, dir.Join("home-link"));
  struct Case {
    const char* name;
    std::string folder;
    std::string own;
    std::vector<std::string> want;
  };
  // When the folder is an own folder or lies inside one, the result is still one entry, not none:
  // that entry is what makes a filter leave out everything. The last case guards against comparing
  // bare prefixes, since "logs2" starts with "logs" but is not inside it.
  const Case kCases[] = {
      {"inside", home, home + "/.config/agent", {".config/agent"}},
      {"inside, written unclean", home, home + "//logs/./", {"logs"}},
      {"not made yet", home, home + "/logs/new", {"logs/new"}},
      {"the folder itself", home + "/logs", home + "/logs", {""}},
      {"the folder inside it", home + "/logs", home, {""}},
      {"folder through a link", dir.Join("home-link"), home + "/logs", {"logs"}},
      {"own folder through a link", home, dir.Join("home-link/logs"), {"logs"}},
      {"outside", home, dir.Join("elsewhere"), {}},
      {"a name that only starts alike", home + "/logs", home + "/logs2", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = FindOwnFolders(c.folder, {{"log folder", c.own}});
    EXPECT_EQ(found.relativePaths, c.want);
    EXPECT_EQ(found.found.size(), c.want.size());
  }
}

// A folder holding the agent's folders, names that are not UTF-8 (two that
// a replacement character would make one), a directory of such a name, and
// one such name the ignore file leaves out anyway.
class FolderFilterTest : public ::testing::Test {
 protected:
  // The bytes ff and fe never occur in UTF-8. A hex escape runs on until the first character that
  // is not a hex digit, so the letter after one must not be a to f: "\xfename" works only because
  // n ends the escape.
  void SetUp() override {
    for (const char* f : {"a.txt", "bad\xff\xfename", "bad\xfe\xffname", "dir\xff/inner.txt", "dir\xff/sub/x",
                          "ok/r\xc3\xa9sum\xc3\xa9.txt", "logs/out.log", "logs/err.log", ".config/agent/api-key",
                          ".config/agent/config.yaml", ".config/other.conf", "skip\xff.tmp"}) {
      dir_.WriteFile(f, "12345");
    }
    dir_.WriteFile(".halvoignore", "*.tmp\n");
  }

  // Every call reads the ignore rules from disk again, so it sees the .halvoignore of that moment.
  std::shared_ptr<const FolderFilter> Filter() const {
    auto own = FindOwnFolders(dir_.path(), {{"log folder", dir_.Join("logs")}, {"config folder", dir_.Join(".config/agent")}});
    return std::make_shared<const FolderFilter>(ignore::FolderRules::Load(dir_.path()), own.relativePaths);
  }

  TempDir dir_;
};

TEST_F(FolderFilterTest, WalksLeaveOutOwnFoldersAndNamesThatAreNotUTF8AndRememberTheNames) {
  RunFilter filter(Filter());
  FileSizeMap sizes;
  ASSERT_TRUE(FileSizes(Context::Background(), dir_.path(), 4, nullptr, sizes, &filter));
  // Four of the 13 files remain. Gone are two under logs, two under .config/agent, the two bad
  // names, two below the bad directory, and the .tmp file.
  EXPECT_EQ(Keys(sizes), (std::vector<std::string>{".config/other.conf", ".halvoignore", "a.txt",
                                                   "ok/r\xc3\xa9sum\xc3\xa9.txt"}));
  // A second walk of the same run meets the same names: still one entry each.
  FileHashMap hashes;
  ASSERT_TRUE(FileHashes(Context::Background(), dir_.path(), 1, nullptr, hashes, &filter));
  EXPECT_EQ(hashes.size(), 4u);
  // The flag is true for a directory. The bad directory has one entry and its contents none, and
  // skip\xff.tmp is missing because the ignore rule already leaves it out.
  const std::map<std::string, bool> want = {{"bad\xfe\xffname", false}, {"bad\xff\xfename", false}, {"dir\xff", true}};
  EXPECT_EQ(filter.NotUTF8(), want);
}

TEST_F(FolderFilterTest, ChangedPathsUnderWhatIsLeftOutMarkNothing) {
  auto filter = Filter();
  struct Case {
    const char* path;
    bool leftOut;
  };
  // Several of these paths, such as x.tmp and logs2/a, are not on disk: the answer has to come
  // from the path itself, as a changed path may be gone by then. One bad part anywhere is enough,
  // as in dir\xff/sub/x.
  const Case kCases[] = {
      {"logs/out.log", true},
      {"logs", true},
      {".config/agent/config.yaml.tmp", true},
      {"bad\xff\xfename", true},
      {"dir\xff/sub/x", true},
      {"x.tmp", true},
      {"a.txt", false},
      {".config/other.conf", false},
      {"logs2/a", false},
      {"ok/r\xc3\xa9sum\xc3\xa9.txt", false},
      {".halvoignore", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(filter->LeavesOutChangedPath(dir_.path(), c.path), c.leftOut);
  }
}

TEST_F(FolderFilterTest, AFolderInsideAnOwnFolderLeavesOutEverything) {
  auto own = FindOwnFolders(dir_.Join("logs"), {{"log folder", dir_.Join("logs")}});
  FolderFilter filter(ignore::FolderRules::Load(dir_.Join("logs")), own.relativePaths);
  FileSizeMap sizes;
  // The two log files are there, so an empty result comes from the filter and not from an empty
  // folder.
  ASSERT_TRUE(FileSizes(Context::Background(), dir_.Join("logs"), 4, nullptr, sizes, &filter));
  EXPECT_TRUE(sizes.empty());
  EXPECT_TRUE(filter.LeavesOutChangedPath(dir_.Join("logs"), "out.log"));
}

TEST_F(FolderFilterTest, OneFilterWhileTheRulesHoldAndOneInformationLinePerFolder) {
  LogCapture log;
  FolderFilters filters({{"log folder", dir_.Join("logs")}, {"config folder", dir_.Join(".config/agent")},
                         {"log folder", ""}});
  auto first = filters.Get(dir_.path());
  EXPECT_EQ(filters.Get(dir_.path()), first);
  const std::string line = "INFO:  the agent's own folders are left out of the backup of " + dir_.path() +
                           ": log folder " + dir_.Join("logs") + ", config folder " + dir_.Join(".config/agent") +
                           "\n";
  EXPECT_EQ(Count(log.Out(), line), 1u) << log.Out();

  // New rules make a new filter (the watch list walks again), not a new line.
  dir_.WriteFile(".halvoignore", "*.tmp\n*.bak\n");
  auto second = filters.Get(dir_.path());
  // `first` still holds the old filter, so the new one cannot be given the same address and pass
  // for it.
  EXPECT_NE(second, first);
  EXPECT_EQ(Count(log.Out(), line), 1u);

  // A folder added again is told again.
  filters.Forget(dir_.path());
  (void)filters.Get(dir_.path());
  EXPECT_EQ(Count(log.Out(), line), 2u);

  // A folder without them gets no line.
  TempDir other;
  (void)filters.Get(other.path());
  // This text fits the line of any folder, so a count still at two shows that the other folder
  // added none.
  EXPECT_EQ(Count(log.Out(), "own folders"), 2u);
}

}  // namespace
}  // namespace halvo
