// `backups check`: the whole output for a folder with every kind of
// left-out entry, and what it says about an ignore file it cannot fully use.
#include "cli/cmd/backups_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/ignore/cache_tag.h"
#include "support/memory_writer.h"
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
  dir.WriteFile("proj/keep.tmp", "keep");                              // 4
  dir.WriteFile("proj/src/build/gen.c", "gen\n");                      // 4
  dir.WriteFile("proj/src/logs", "a file named like the directory pattern\n");  // 40
  dir.WriteFile("proj/node_modules/lib/index.js", std::string(1000, 'j'));
  dir.WriteFile("proj/node_modules/keep.tmp", "12345");
  dir.WriteFile("proj/scratch.tmp", std::string(2000, 't'));
  dir.WriteFile("proj/build/out.o", std::string(100, 'o'));
  dir.WriteFile("proj/logs/today.log", "log\n");
  dir.WriteFile("proj/target/debug/app", std::string(3000, 'a'));
  dir.WriteFile("proj/target/CACHEDIR.TAG", std::string(ignore::kCacheTagSignature) + "\n");  // 44

  MemoryWriter out, err;
  auto r = RunBackupsCheck({folder}, out, err);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out.Text(),
            "build/          .halvoignore:5: /build\n"
            "logs/           .halvoignore:6: logs/\n"
            "node_modules/   .halvoignore:2: node_modules/\n"
            "scratch.tmp     .halvoignore:3: *.tmp\n"
            "target/         CACHEDIR.TAG\n"
            "kept 5 files (114 Bytes), left out 7 files (6 KB)\n");
  EXPECT_EQ(err.Text(), folder + "/.halvoignore:7: unclosed character class: [oops\n");
}

TEST(BackupsCheckTest, NamesThatAreNotUTF8AreLeftOutAsTheAgentLeavesThemOut) {
  TempDir dir;
  const std::string folder = dir.Join("f");
  dir.WriteFile("f/.halvoignore", "*.tmp\n");  // 6 bytes
  dir.WriteFile("f/a.txt", "1");
  dir.WriteFile("f/r\xc3\xa9sum\xc3\xa9.txt", "22");
  dir.WriteFile("f/bad\xff\xfename", "333");
  dir.WriteFile("f/old\xe9/inner.txt", "4444");
  dir.WriteFile("f/x\xff.tmp", "55555");  // the rules decide first
  MemoryWriter out, err;
  ASSERT_TRUE(RunBackupsCheck({folder}, out, err));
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
  ASSERT_TRUE(RunBackupsCheck({dir.Join("f")}, out, err));
  EXPECT_EQ(out.Text(), "kept 2 files (3 Bytes), left out 0 files (0 Bytes)\n");
  EXPECT_EQ(err.Text(), "");
}

TEST(BackupsCheckTest, WhatIsNoFolderIsAnError) {
  TempDir dir;
  dir.WriteFile("file", "x");
  MemoryWriter out, err;
  auto missing = RunBackupsCheck({dir.Join("missing")}, out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "client folder path " + dir.Join("missing") + ": No such file or directory");
  auto file = RunBackupsCheck({dir.Join("file")}, out, err);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "client folder path " + dir.Join("file") + " is not a directory");
  EXPECT_EQ(out.Text(), "");
}

// The agent's runs of such a folder fail, and the check says the same.
TEST(BackupsCheckTest, IgnoreFileOverOneMiBIsTheRunsError) {
  TempDir dir;
  dir.WriteFile("f/a", "1");
  dir.WriteFile("f/.halvoignore", std::string((1 << 20) + 1, '#'));
  MemoryWriter out, err;
  auto r = RunBackupsCheck({dir.Join("f")}, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the ignore file cannot be used: " + dir.Join("f/.halvoignore") + " is larger than 1048576 bytes");
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace halvo::cli
