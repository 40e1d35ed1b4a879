// A folder's rules at work: the walks of the scan and the watch list leave
// out what the ignore file and the cache tags say and never open a left-out
// directory; the ignore file is not read through links; changed paths are
// judged the same way.
#include "common/ignore/folder_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/fs_walk.h"
#include "common/ignore/cache_tag.h"
#include "common/tree_walk.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace halvo::ignore {
namespace {

namespace fs = std::filesystem;
using halvo::testing::StderrCapture;
using halvo::testing::TempDir;

// The signature followed by more text: a folder counts as a cache by how its tag file begins, so
// the extra line must make no difference.
const std::string kTag = std::string(kCacheTagSignature) + "\n# a cache\n";

// Records every entry the walk asked about, to show what was listed at all.
class RecordingFilter : public WalkFilter {
 public:
  explicit RecordingFilter(const WalkFilter& inner) : inner_(inner) {}
  Scope EnterDirectory(const Scope& parent, std::string_view rel, int dirFd, const Holds& holds) const override {
    return inner_.EnterDirectory(parent, rel, dirFd, holds);
  }
  bool LeavesOut(const Scope& scope, std::string_view rel, std::string_view name, EntryType type,
                 int dirFd) const override {
    {
      std::lock_guard lock(mu_);
      asked_.insert(std::string(rel));
    }
    return inner_.LeavesOut(scope, rel, name, type, dirFd);
  }
  // The walks' way with the folder's rules: cache tags looked for in the
  // listing of each kept directory.
  bool DecidesListed() const override { return inner_.DecidesListed(); }
  bool LeavesOutUnlisted(const Scope& scope, std::string_view rel, std::string_view name, EntryType type,
                         int dirFd) const override {
    {
      std::lock_guard lock(mu_);
      asked_.insert(std::string(rel));
    }
    return inner_.LeavesOutUnlisted(scope, rel, name, type, dirFd);
  }
  bool LeavesOutListed(const Scope& parent, std::string_view rel, int dirFd, const Holds& holds) const override {
    return inner_.LeavesOutListed(parent, rel, dirFd, holds);
  }
  std::set<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const WalkFilter& inner_;
  mutable std::mutex mu_;
  // Mutable like the mutex, because LeavesOut is const in the interface and still has to record.
  mutable std::set<std::string> asked_;
};

class FolderRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = Populate(dir_); }

  // The tree in `dir`; its folder.
  static std::string Populate(TempDir& dir) {
    const std::string root = dir.Join("folder");
    dir.WriteFile("folder/.halvoignore", "node_modules/\n*.tmp\n!keep.tmp\n/build\nlogs/\n");
    for (const char* f : {"a.txt", "node_modules/lib/index.js", "node_modules/keep.tmp", "x.tmp", "keep.tmp",
                          "sub/y.tmp", "sub/keep.tmp", "build/out.o", "src/build/gen.c", "logs/today.log",
                          "src/logs", "target/debug/app", "fake/data", "linked/data"}) {
      dir.WriteFile(std::string("folder/") + f, "12345");
    }
    dir.WriteFile("folder/target/CACHEDIR.TAG", kTag);
    dir.WriteFile("folder/fake/CACHEDIR.TAG", "Signature: not the one\n");
    // A tag reached through a link does not count.
    dir.WriteFile("tag", kTag);
    fs::create_symlink(dir.Join("tag"), root + "/linked/CACHEDIR.TAG");
    return root;
  }

  std::set<std::string> Keys(const FileSizeMap& m) {
    std::set<std::string> keys;
    for (const auto& [k, v] : m) keys.insert(std::string(k));
    return keys;
  }

  TempDir dir_;
  std::string root_;
};

// The ignore file itself is kept, and so is the false tag in "fake", as a plain file. The link
// "linked/CACHEDIR.TAG" is missing because the walks do not return it as a file.
const std::set<std::string> kKept = {".halvoignore", "a.txt",          "keep.tmp",       "sub/keep.tmp",
                                     "src/build/gen.c", "src/logs",    "fake/CACHEDIR.TAG", "fake/data",
                                     "linked/data"};

TEST_F(FolderRulesTest, ScanWalksKeepExactlyWhatTheRulesKeepAndNeverOpenALeftOutDirectory) {
  auto rules = FolderRules::Load(root_);
  RecordingFilter recording(*rules);
  StderrCapture err;
  FileSizeMap sizes;
  ASSERT_TRUE(FileSizes(Context::Background(), root_, 4, nullptr, sizes, &recording));
  FileHashMap hashes;
  ASSERT_TRUE(FileHashes(Context::Background(), root_, 1, nullptr, hashes, &recording));
  err.Restore();
  EXPECT_EQ(err.Text(), "");

  const std::set<std::string>& kept = kKept;
  EXPECT_EQ(Keys(sizes), kept);
  std::set<std::string> hashed;
  for (const auto& [k, v] : hashes) hashed.insert(std::string(k));
  EXPECT_EQ(hashed, kept);
  for (const auto& asked : recording.Asked()) {
    EXPECT_FALSE(asked.starts_with("node_modules/") || asked.starts_with("target/") || asked.starts_with("build/") ||
                 asked.starts_with("logs/"))
        << asked << " was listed inside a left-out directory";
  }
  EXPECT_EQ(recording.Asked().count("node_modules"), 1u);

  // The scan's one walk keeps the same.
  FileSizeMap settled;
  FileHashMap none;
  FilesToRead toRead;
  ASSERT_TRUE(FileSizesSettlingHashes(Context::Background(), root_, 4, nullptr, settled, none, toRead, &recording));
  EXPECT_EQ(Keys(settled), kept);
}

// Every walk reads the deeper ignore files and looks for cache tags anew: a
// file written or removed between two walks is honoured by the second.
TEST_F(FolderRulesTest, IgnoreFilesAndCacheTagsChangedBetweenWalksAreHonoured) {
  struct Case {
    const char* name;
    std::function<void(TempDir& dir, const std::string& root)> change;
    std::set<std::string> gone, added;  // files of the second walk against kKept
    std::set<std::string> dirsGone;     // directories no longer listed, below the folder
  };
  const Case kCases[] = {
      {"a cache tag written into a kept directory",
       [](TempDir& dir, const std::string&) { dir.WriteFile("folder/sub/CACHEDIR.TAG", kTag); }, {"sub/keep.tmp"}, {},
       {"/sub"}},
      {"an ignore file written into a kept directory",
       [](TempDir& dir, const std::string&) { dir.WriteFile("folder/src/.halvoignore", "gen.c\n"); },
       {"src/build/gen.c"}, {"src/.halvoignore"}, {}},
      {"a cache tag with another signature written",
       [](TempDir& dir, const std::string&) { dir.WriteFile("folder/sub/CACHEDIR.TAG", "Signature: x\n"); }, {},
       {"sub/CACHEDIR.TAG"}, {}},
      {"a cache tag that is a directory",
       [](TempDir&, const std::string& root) { fs::create_directories(root + "/sub/CACHEDIR.TAG"); }, {}, {}, {}},
      {"the cache tag removed", [](TempDir&, const std::string& root) { fs::remove(root + "/target/CACHEDIR.TAG"); },
       {}, {"target/debug/app"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = Populate(dir);
    auto walk = [&](std::vector<std::string>* dirs) {
      auto rules = FolderRules::Load(root);
      FileSizeMap sizes;
      FileHashMap hashes;
      FilesToRead toRead;
      EXPECT_TRUE(FileSizesSettlingHashes(Context::Background(), root, 2, nullptr, sizes, hashes, toRead, rules.get()));
      auto paths = ListAllPaths({root}, [&](const std::string&) -> std::shared_ptr<const WalkFilter> { return rules; });
      EXPECT_TRUE(paths);
      if (paths) *dirs = *paths;
      return Keys(sizes);
    };
    std::vector<std::string> dirsBefore, dirsAfter;
    ASSERT_EQ(walk(&dirsBefore), kKept);
    c.change(dir, root);
    std::set<std::string> want = kKept;
    for (const auto& g : c.gone) want.erase(g);
    want.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(walk(&dirsAfter), want);
    for (const auto& d : c.dirsGone) {
      EXPECT_EQ(std::count(dirsBefore.begin(), dirsBefore.end(), root + d), 1) << d;
      EXPECT_EQ(std::count(dirsAfter.begin(), dirsAfter.end(), root + d), 0) << d;
    }
  }
}

TEST_F(FolderRulesTest, WatchListHasNoLeftOutDirectory) {
  auto rules = FolderRules::Load(root_);
  // The rules come from a callback that is handed the folder, which must arrive exactly as it was
  // passed in.
  auto paths = ListAllPaths({root_}, [&](const std::string& folder) -> std::shared_ptr<const WalkFilter> {
    EXPECT_EQ(folder, root_);
    return rules;
  });
  ASSERT_TRUE(paths);
  std::vector<std::string> want;
  // The comparison is of vectors, so the order counts too: the root first, then the folders in
  // sorted order. "target" is missing because of its tag, as no line of the ignore file names it.
  for (const char* d : {"", "/fake", "/linked", "/src", "/src/build", "/sub"}) want.push_back(root_ + d);
  EXPECT_EQ(*paths, want);
}

TEST_F(FolderRulesTest, EntryDecisionSaysWhichLineOrTheCacheTag) {
  auto rules = FolderRules::Load(root_);
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EntryDecision nm = rules->DecideEntry(nullptr, "node_modules", "node_modules", EntryType::kDirectory, fd);
  EXPECT_TRUE(nm.leftOut);
  EXPECT_FALSE(nm.cacheDirectory);
  EXPECT_EQ(nm.rule.line, 1);
  EXPECT_EQ(nm.rule.pattern, "node_modules/");
  EntryDecision target = rules->DecideEntry(nullptr, "target", "target", EntryType::kDirectory, fd);
  EXPECT_TRUE(target.leftOut);
  EXPECT_TRUE(target.cacheDirectory);
  EXPECT_FALSE(rules->DecideEntry(nullptr, "fake", "fake", EntryType::kDirectory, fd).leftOut);
  EXPECT_FALSE(rules->DecideEntry(nullptr, "linked", "linked", EntryType::kDirectory, fd).leftOut);
  ::close(fd);
}

TEST_F(FolderRulesTest, CacheTagThatIsShortOrAPipeIsNoTag) {
  // The first 20 bytes of the signature: a matching beginning is not enough when the file ends too
  // early.
  dir_.WriteFile("folder/short/CACHEDIR.TAG", std::string(kCacheTagSignature).substr(0, 20));
  // Opening a pipe for reading normally blocks until somebody opens it for writing, so a plain
  // open here would hang the test.
  fs::create_directories(root_ + "/piped");
  ASSERT_EQ(::mkfifo((root_ + "/piped/CACHEDIR.TAG").c_str(), 0600), 0);
  EXPECT_FALSE(IsTaggedCacheDirectory(AT_FDCWD, root_ + "/short"));
  EXPECT_FALSE(IsTaggedCacheDirectory(AT_FDCWD, root_ + "/piped"));  // returns at once instead of waiting for a writer
  EXPECT_TRUE(IsTaggedCacheDirectory(AT_FDCWD, root_ + "/target"));
  // The signature and nothing after it, not even a line end, is already a full tag.
  dir_.WriteFile("folder/exact/CACHEDIR.TAG", std::string(kCacheTagSignature));
  EXPECT_TRUE(IsTaggedCacheDirectory(AT_FDCWD, root_ + "/exact"));
}

// What lies where the ignore file should be: only a regular file of at
// most 1 MiB is read; anything else there is an error that fails the
// folder's runs (nothing is sent that the file may have meant to leave
// out), and a FIFO or a large file is never waited on or read whole.
TEST_F(FolderRulesTest, IgnoreFileIsARegularFileOfAtMostOneMiBOrAnError) {
  dir_.WriteFile("elsewhere/.halvoignore", "*\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> make;
    std::optional<std::string> text;  // when read
    std::string error;                // the error's end, when not
  };
  const std::string mib(kMaxIgnoreFileBytes, '#');
  const Case kCases[] = {
      {"regular file", [&](const std::string& f) { std::ofstream(f + "/.halvoignore") << "*.o\n"; }, "*.o\n", ""},
      {"none", [](const std::string&) {}, std::nullopt, ""},
      {"exactly 1 MiB", [&](const std::string& f) { std::ofstream(f + "/.halvoignore") << mib; }, mib, ""},
      {"one byte more",
       [&](const std::string& f) { std::ofstream(f + "/.halvoignore") << mib + "#"; },
       std::nullopt, "/.halvoignore is larger than 1048576 bytes"},
      {"link to a file",
       [&](const std::string& f) { fs::create_symlink(dir_.Join("elsewhere/.halvoignore"), f + "/.halvoignore"); },
       std::nullopt, "/.halvoignore: Too many levels of symbolic links"},
      {"link to /dev/zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f + "/.halvoignore"); },
       std::nullopt, "/.halvoignore: Too many levels of symbolic links"},
      {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/.halvoignore").c_str(), 0600), 0); },
       std::nullopt, "/.halvoignore is not a regular file"},
      {"directory", [](const std::string& f) { fs::create_directory(f + "/.halvoignore"); }, std::nullopt,
       "/.halvoignore is not a regular file"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.Join("case" + std::to_string(n++));
    fs::create_directories(folder);
    c.make(folder);
    auto read = FolderRules::ReadIgnoreFile(folder);
    auto rules = FolderRules::Load(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.text);
      EXPECT_EQ(rules->FileError(), std::nullopt);
      continue;
    }
    ASSERT_FALSE(read);
    const std::string want = "the ignore file cannot be used: ";
    EXPECT_TRUE(read.error().text().starts_with(want)) << read.error().text();
    EXPECT_TRUE(read.error().text().ends_with(c.error)) << read.error().text();
    ASSERT_TRUE(rules->FileError());
    EXPECT_EQ(*rules->FileError(), read.error().text());
    EXPECT_FALSE(rules->DecideEntry(nullptr, "a.o", "a.o", EntryType::kRegular, -1).leftOut);
  }

  // The folder itself is not reached through a link: it has no rules.
  const std::string linkedFolder = dir_.Join("f3");
  fs::create_directory_symlink(dir_.Join("elsewhere"), linkedFolder);
  auto linked = FolderRules::ReadIgnoreFile(linkedFolder);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, std::nullopt);
}

TEST_F(FolderRulesTest, ChangedPathsAreJudgedLikeTheWalkJudgesThem) {
  // Adds ".*" as the last line, so that the ignore file and ".other" both match a pattern. Load
  // has to come after this write to see it.
  dir_.WriteFile("folder/.halvoignore", "node_modules/\n*.tmp\n!keep.tmp\n/build\nlogs/\n.*\n");
  auto rules = FolderRules::Load(root_);
  struct Case {
    const char* path;
    bool leftOut;
  };
  const Case cases[] = {
      {"a.txt", false},
      {"node_modules", true},
      {"node_modules/lib/index.js", true},
      {"x.tmp", true},
      {"keep.tmp", false},
      {"sub/y.tmp", true},
      {"build/out.o", true},
      {"src/build/gen.c", false},
      {"target/debug/app", true},  // inside a cache directory
      {"target", true},
      {"logs", true},
      {"src/logs", false},         // a file, not the directory the pattern is about
      {"gone/file.txt", false},    // nothing on disk: kept, so the run finds out
      {".halvoignore", false},     // its change changes the rules: never held back
      {".other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The call is given no entry type, so what a path is must come from the disk: "logs" is a
    // directory there and matches "logs/", while "src/logs" is a file and does not. ".other" does
    // not exist, yet it is left out, because ".*" matches whatever the type.
    EXPECT_EQ(rules->LeavesOutChangedPath(root_, c.path), c.leftOut);
  }
}

// A deeper ignore file adds to what the files above it say, for what lies
// below its own directory; the walks of the scan and the watch list follow
// it, and a problem of it goes to the report with the file's path.
TEST_F(FolderRulesTest, DeeperIgnoreFilesDecideBelowTheirDirectory) {
  dir_.WriteFile("folder/src/.halvoignore", "*.o\n!keep.tmp\n/gen/\nbad[\n");
  dir_.WriteFile("folder/src/a.o", "1");
  dir_.WriteFile("folder/src/keep.tmp", "1");
  dir_.WriteFile("folder/src/gen/g.c", "1");
  dir_.WriteFile("folder/src/deep/b.o", "1");
  dir_.WriteFile("folder/src/deep/gen/h.c", "1");  // "/gen/" is src/gen only
  dir_.WriteFile("folder/c.o", "1");               // above the file that says so
  // Inside a left-out directory no file is read.
  dir_.WriteFile("folder/node_modules/.halvoignore", "bad[\n");
  std::vector<std::string> reported;
  std::mutex mu;
  auto rules = FolderRules::Load(root_, nullptr, [&](const std::string& line) {
    std::lock_guard lock(mu);
    reported.push_back(line);
  });
  FileSizeMap sizes;
  ASSERT_TRUE(FileSizes(Context::Background(), root_, 4, nullptr, sizes, rules.get()));
  std::set<std::string> want = kKept;
  for (const char* k : {"src/.halvoignore", "src/keep.tmp", "src/deep/gen/h.c", "c.o"}) want.insert(k);
  EXPECT_EQ(Keys(sizes), want);
  EXPECT_EQ(reported, std::vector<std::string>{root_ + "/src/.halvoignore:4: unclosed character class: bad["});

  auto paths = ListAllPaths({root_}, [&](const std::string&) -> std::shared_ptr<const WalkFilter> { return rules; });
  ASSERT_TRUE(paths);
  std::vector<std::string> dirs;
  for (const char* d : {"", "/fake", "/linked", "/src", "/src/build", "/src/deep", "/src/deep/gen", "/sub"}) {
    dirs.push_back(root_ + d);
  }
  EXPECT_EQ(*paths, dirs);
  EXPECT_TRUE(rules->LeavesOutChangedPath(root_, "src/gen/g.c"));
  EXPECT_TRUE(rules->LeavesOutChangedPath(root_, "src/deep/b.o"));
  EXPECT_FALSE(rules->LeavesOutChangedPath(root_, "src/keep.tmp")) << "re-included by the deeper file";
  EXPECT_FALSE(rules->LeavesOutChangedPath(root_, "src/.halvoignore"));
}

// A deeper ignore file that cannot be used (here a link) is told with why,
// and the files above it decide in its directory.
TEST_F(FolderRulesTest, ADeeperIgnoreFileThatCannotBeUsedIsToldAndLeftAside) {
  dir_.WriteFile("elsewhere/.halvoignore", "*\n");
  fs::create_symlink(dir_.Join("elsewhere/.halvoignore"), root_ + "/sub/.halvoignore");
  std::vector<std::string> reported;
  std::mutex mu;
  auto rules = FolderRules::Load(root_, nullptr, [&](const std::string& line) {
    std::lock_guard lock(mu);
    reported.push_back(line);
  });
  FileSizeMap sizes;
  ASSERT_TRUE(FileSizes(Context::Background(), root_, 1, nullptr, sizes, rules.get()));
  EXPECT_EQ(Keys(sizes), kKept) << "the link's '*' was applied";
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].starts_with("the ignore file cannot be used: open " + root_ + "/sub/.halvoignore: "))
      << reported[0];
}

}  // namespace
}  // namespace halvo::ignore
