// `backups check`: the whole output for a folder with every kind of
// left-out entry, and what it says about an ignore file it cannot fully use.
#include "cli/cmd/backups_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/ignore/cache_tag.h"
#include "common/platform/file_system_kind.h"
#include "common/pseudo_mount.h"
#include "support/memory_writer.h"
#include "support/scoped_mount.h"
#include "support/temp_dir.h"

namespace halvo::cli {
namespace {

using halvo::testing::MemoryWriter;
using halvo::testing::TempDir;

TEST(BackupsCheckTest, ListsEachLeftOutEntryWithWhatDecidedAndSumsUpBothSides) {
  TempDir dir;
  const std::string folder = dir.Join("proj");
  dir.WriteFile("proj/.halvoignore", "# deps\nnode_modules/\n*.tmp\n!keep.tmp\n/build\nlogs/\n[oops\n");  // 56 bytes
  dir.WriteFile("proj/main.c", "int main;\n");                       // 10
  // Both *.tmp and the later !keep.tmp match, and the later one decides, so the file is kept.
  dir.WriteFile("proj/keep.tmp", "keep");                              // 4
  // The leading slash ties /build to the top of the folder, so a build directory further down is
  // kept.
  dir.WriteFile("proj/src/build/gen.c", "gen\n");                      // 4
  // The trailing slash makes logs/ match directories only, so this plain file stays while the
  // top-level logs directory goes.
  dir.WriteFile("proj/src/logs", "a file named like the directory pattern\n");  // 40
  dir.WriteFile("proj/node_modules/lib/index.js", std::string(1000, 'j'));
  // !keep.tmp does not bring this one back: its parent directory is left out as a whole, so its 5
  // bytes count as left out.
  dir.WriteFile("proj/node_modules/keep.tmp", "12345");
  dir.WriteFile("proj/scratch.tmp", std::string(2000, 't'));
  dir.WriteFile("proj/build/out.o", std::string(100, 'o'));
  dir.WriteFile("proj/logs/today.log", "log\n");
  // No rule names target. The tag file written next, which begins with the cache signature, is
  // what leaves the directory out, and the tag is counted along with it.
  dir.WriteFile("proj/target/debug/app", std::string(3000, 'a'));
  dir.WriteFile("proj/target/CACHEDIR.TAG", std::string(ignore::kCacheTagSignature) + "\n");  // 44

  MemoryWriter out, err;
  auto r = RunBackupsCheck({folder, false, {}}, out, err);
  ASSERT_TRUE(r) << r.error().text();
  // Kept: 56 + 10 + 4 + 4 + 40 = 114 bytes. Left out: 1000 + 5 + 2000 + 100 + 4 + 3000 + 44 = 6153
  // bytes, printed as 6 KB. A left-out directory gets one line but its files count singly, so five
  // lines stand for seven files. The second column starts three spaces after the longest path.
  EXPECT_EQ(out.Text(),
            "build/          .halvoignore:5: /build\n"
            "logs/           .halvoignore:6: logs/\n"
            "node_modules/   .halvoignore:2: node_modules/\n"
            "scratch.tmp     .halvoignore:3: *.tmp\n"
            "target/         CACHEDIR.TAG\n"
            "kept 5 files (114 Bytes), left out 7 files (6 KB)\n");
  // A pattern that cannot be parsed is reported on the error writer with its file and line, and
  // the call still succeeds.
  EXPECT_EQ(err.Text(), folder + "/.halvoignore:7: unclosed character class: [oops\n");
}

TEST(BackupsCheckTest, NamesThatAreNotUTF8AreLeftOutAsTheAgentLeavesThemOut) {
  TempDir dir;
  const std::string folder = dir.Join("f");
  dir.WriteFile("f/.halvoignore", "*.tmp\n");  // 6 bytes
  dir.WriteFile("f/a.txt", "1");
  // Bytes outside ASCII are no obstacle as long as they form valid UTF-8, so this file is kept.
  dir.WriteFile("f/r\xc3\xa9sum\xc3\xa9.txt", "22");
  dir.WriteFile("f/bad\xff\xfename", "333");
  // The invalid byte is in the directory's name, so the whole directory goes under one line, and
  // the 4 bytes of inner.txt count as left out although its own name is valid.
  dir.WriteFile("f/old\xe9/inner.txt", "4444");
  dir.WriteFile("f/x\xff.tmp", "55555");  // the rules decide first
  MemoryWriter out, err;
  ASSERT_TRUE(RunBackupsCheck({folder, false, {}}, out, err));
  // Invalid bytes are printed as escapes, and the column is measured on the escaped form: the
  // first name takes 15 characters, plus three spaces. Kept: 6 + 1 + 2 = 9 bytes; left out: 3 + 4
  // + 5 = 12.
  EXPECT_EQ(out.Text(),
            "bad\\xff\\xfename   name is not valid UTF-8\n"
            "old\\xe9/          name is not valid UTF-8\n"
            "x\\xff.tmp         .halvoignore:1: *.tmp\n"
            "kept 3 files (9 Bytes), left out 3 files (12 Bytes)\n");
  EXPECT_EQ(err.Text(), "");
}

TEST(BackupsCheckTest, FolderWithoutIgnoreFileKeepsEverything) {
  TempDir dir;
  dir.WriteFile("f/a", "1");
  dir.WriteFile("f/b/c", "22");
  MemoryWriter out, err;
  ASSERT_TRUE(RunBackupsCheck({dir.Join("f"), false, {}}, out, err));
  EXPECT_EQ(out.Text(), "kept 2 files (3 Bytes), left out 0 files (0 Bytes)\n");
  EXPECT_EQ(err.Text(), "");
}

// Both failures come back in the result and print nothing to the output. A missing path carries
// the system's error text, while a plain file gets a message of its own.
TEST(BackupsCheckTest, WhatIsNoFolderIsAnError) {
  TempDir dir;
  dir.WriteFile("file", "x");
  MemoryWriter out, err;
  auto missing = RunBackupsCheck({dir.Join("missing"), false, {}}, out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "client folder path " + dir.Join("missing") + ": No such file or directory");
  auto file = RunBackupsCheck({dir.Join("file"), false, {}}, out, err);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "client folder path " + dir.Join("file") + " is not a directory");
  EXPECT_EQ(out.Text(), "");
}

// The agent's runs of such a folder fail, and the check says the same.
TEST(BackupsCheckTest, IgnoreFileOverOneMiBIsTheRunsError) {
  TempDir dir;
  dir.WriteFile("f/a", "1");
  // This is one byte over the limit: (1 << 20) + 1 is 1048577. The content is a single comment
  // line, so the size alone makes the file unusable.
  dir.WriteFile("f/.halvoignore", std::string((1 << 20) + 1, '#'));
  MemoryWriter out, err;
  auto r = RunBackupsCheck({dir.Join("f"), false, {}}, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the ignore file cannot be used: " + dir.Join("f/.halvoignore") + " is larger than 1048576 bytes");
  EXPECT_EQ(out.Text(), "");
}

// Ignore files below the root: each line names the file that decided, -v
// names it for every path (a re-include's "!" line, or no rule), and JSON
// carries the same.
class BackupsCheckNestedTest : public ::testing::Test {
 protected:
  // The totals in the tests below come from these sizes. Kept: 6 + 2 + 36 + 4 + 1 = 49 bytes, both
  // ignore files included. Left out: 1 + 3 + 5 + 1 = 10 bytes. Changing a file's content here
  // changes both text outputs and the JSON.
  void SetUp() override {
    folder_ = dir_.Join("p");
    dir_.WriteFile("p/.halvoignore", "*.log\n");
    dir_.WriteFile("p/a.log", "1");
    dir_.WriteFile("p/main.c", "22");
    dir_.WriteFile("p/sub/.halvoignore", "# deeper\n*.bak\n!keep.log\n/out/\nbad[\n");
    dir_.WriteFile("p/sub/x.bak", "333");
    dir_.WriteFile("p/sub/keep.log", "4444");
    dir_.WriteFile("p/sub/out/o", "55555");
    dir_.WriteFile("p/sub/deep/out/kept", "6");  // "/out/" is sub/out only
    // *.bak has no slash, so it also reaches files in directories below its own.
    dir_.WriteFile("p/sub/deep/y.bak", "7");
  }

  TempDir dir_;
  std::string folder_;
};

TEST_F(BackupsCheckNestedTest, EachLineNamesTheFileThatDecided) {
  MemoryWriter out, err;
  BackupsCheckFlags flags;
  flags.ClientFolderPath = folder_;
  ASSERT_TRUE(RunBackupsCheck(flags, out, err));
  EXPECT_EQ(out.Text(),
            "a.log            .halvoignore:1: *.log\n"
            "sub/deep/y.bak   sub/.halvoignore:2: *.bak\n"
            "sub/out/         sub/.halvoignore:4: /out/\n"
            "sub/x.bak        sub/.halvoignore:2: *.bak\n"
            "kept 5 files (49 Bytes), left out 4 files (10 Bytes)\n");
  EXPECT_EQ(err.Text(), folder_ + "/sub/.halvoignore:5: unclosed character class: bad[\n");
}

// Kept paths and directories are listed too, but a left-out directory is still not opened up:
// sub/out/ has a line and sub/out/o has none. The totals are the same as without the flag.
TEST_F(BackupsCheckNestedTest, VerboseNamesWhatDecidedEveryPath) {
  MemoryWriter out, err;
  BackupsCheckFlags flags;
  flags.ClientFolderPath = folder_;
  flags.Verbose = true;
  ASSERT_TRUE(RunBackupsCheck(flags, out, err));
  EXPECT_EQ(out.Text(),
            ".halvoignore        no rule\n"
            "a.log               .halvoignore:1: *.log\n"
            "main.c              no rule\n"
            "sub/                no rule\n"
            "sub/.halvoignore    no rule\n"
            "sub/deep/           no rule\n"
            "sub/deep/out/       no rule\n"
            "sub/deep/out/kept   no rule\n"
            "sub/deep/y.bak      sub/.halvoignore:2: *.bak\n"
            "sub/keep.log        sub/.halvoignore:3: !keep.log\n"
            "sub/out/            sub/.halvoignore:4: /out/\n"
            "sub/x.bak           sub/.halvoignore:2: *.bak\n"
            "kept 5 files (49 Bytes), left out 4 files (10 Bytes)\n");
}

TEST_F(BackupsCheckNestedTest, JSONCarriesTheSameAsTheText) {
  MemoryWriter out, err;
  BackupsCheckFlags flags;
  flags.ClientFolderPath = folder_;
  flags.Output.Format = "json";
  ASSERT_TRUE(RunBackupsCheck(flags, out, err));
  auto j = nlohmann::json::parse(out.Text());
  // The folder path is pasted in unescaped, so this relies on a temporary path without quotes or
  // backslashes. Key order does not matter in the comparison, but the order of the entries does.
  EXPECT_EQ(j, nlohmann::json::parse(R"({
    "client_folder_path": ")" + folder_ + R"(",
    "entries": [
      {"path": "a.log", "left_out": true, "reason": "rule", "file": ".halvoignore", "line": 1, "pattern": "*.log"},
      {"path": "sub/deep/y.bak", "left_out": true, "reason": "rule", "file": "sub/.halvoignore", "line": 2,
       "pattern": "*.bak"},
      {"path": "sub/out/", "left_out": true, "reason": "rule", "file": "sub/.halvoignore", "line": 4, "pattern": "/out/"},
      {"path": "sub/x.bak", "left_out": true, "reason": "rule", "file": "sub/.halvoignore", "line": 2, "pattern": "*.bak"}
    ],
    "kept": {"files": 5, "bytes": 49},
    "left_out": {"files": 4, "bytes": 10}
  })"));
  flags.Verbose = true;
  // A separate writer keeps the second document apart from the first, as two in a row would not
  // parse as one.
  MemoryWriter all;
  ASSERT_TRUE(RunBackupsCheck(flags, all, err));
  auto v = nlohmann::json::parse(all.Text());
  // These are the twelve paths of the verbose text in the same order, which is why index 9 is
  // sub/keep.log and index 2 is main.c.
  ASSERT_EQ(v["entries"].size(), 12u);
  EXPECT_EQ(v["entries"][9], nlohmann::json::parse(
                                 R"({"path": "sub/keep.log", "left_out": false, "reason": "rule", "file": "sub/.halvoignore",
                                     "line": 3, "pattern": "!keep.log"})"));
  // With no rule behind the decision, the file, line and pattern keys are absent, not empty.
  EXPECT_EQ(v["entries"][2], nlohmann::json::parse(R"({"path": "main.c", "left_out": false, "reason": "no_rule"})"));
}

TEST(BackupsCheckTest, ARelativeFolderIsTakenFromTheCurrentDirectory) {
  TempDir dir;
  dir.WriteFile("f/a", "1");
  char before[4096];
  // The current directory belongs to the whole process, so it is saved here and must be restored
  // for the tests that run after this one.
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  MemoryWriter out, err;
  BackupsCheckFlags flags;
  flags.ClientFolderPath = "./f/";
  flags.Output.Format = "json";
  auto r = RunBackupsCheck(flags, out, err);
  // Going back comes before the result is checked, because a failing ASSERT returns at once and
  // would leave the process in the temporary directory.
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_TRUE(r) << r.error().text();
  // The path "./f/" comes out absolute, without the dot or the trailing slash.
  EXPECT_EQ(nlohmann::json::parse(out.Text())["client_folder_path"], dir.Join("f"));
}

// The kernel's files are listed as left out and never walked: a folder
// holding a mount of proc counts none of its files.
TEST(BackupsCheckTest, APseudoFileSystemInsideTheFolderIsLeftOutAndNotWalked) {
  TempDir dir;
  dir.WriteFile("f/docs/a.txt", "12");
  // mkdir does not create parents, so this depends on the file written above having made f.
  ASSERT_EQ(::mkdir(dir.Join("f/proc").c_str(), 0755), 0);
  // Declared after dir, this is destroyed before it, so the mount's guard ends while the temporary
  // directory still exists.
  testing::ScopedMount proc("proc", dir.Join("f/proc"));
  if (!proc.Mounted()) GTEST_SKIP() << "cannot mount proc here: " << proc.Why();
  // Opening must come after mounting; otherwise the descriptor would refer to the empty directory
  // underneath.
  int fd = ::open(dir.Join("f/proc").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The descriptor is closed before the kind is asserted, so a failure there does not leak it or
  // keep the mount busy.
  auto kind = platform::PseudoFileSystemOf(fd);
  ::close(fd);
  ASSERT_TRUE(kind) << "proc is not told apart from a file system of files";
  MemoryWriter out, err;
  BackupsCheckFlags flags;
  flags.ClientFolderPath = dir.Join("f");
  ASSERT_TRUE(RunBackupsCheck(flags, out, err));
  // The expected reason is built from the kind just detected. The mount gets a line but adds
  // nothing to the left-out count, unlike a directory left out by a rule; only the 2 bytes of
  // a.txt are counted.
  EXPECT_EQ(out.Text(), "proc/   " + PseudoFileSystemText(*kind) + "\n" +
                            "kept 1 files (2 Bytes), left out 0 files (0 Bytes)\n");
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace halvo::cli
