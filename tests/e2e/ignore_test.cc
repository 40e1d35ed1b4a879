// Leaving things out, as a user does it: a .halvoignore file and a cache
// directory in the folder, checked with the CLI, then the backup on the
// device, the folder's figures, changes under what is left out that start
// no run, and an edit of the ignore file that starts one with new rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBegin = "client:run_backup_begin";
constexpr const char* kEnd = "client:run_backup_end";
constexpr const char* kDest = "Backups";
constexpr const char* kTag = "Signature: 8a477f597d28d172789f06886806bc55\n# written by a build tool\n";

class IgnoreTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    folder_ = dir_.Join("home/user/project");
    fs::create_directories(folder_);
  }

  std::vector<nlohmann::json> EndsOfFolder() const {
    std::vector<nlohmann::json> ends;
    for (auto& e : Events(kEnd)) {
      if (Property(e, "client_folder_path") == folder_) ends.push_back(e);
    }
    return ends;
  }

  std::string folder_;
};

std::map<std::string, std::string> Without(std::map<std::string, std::string> files,
                                           const std::vector<std::string>& prefixes) {
  for (auto it = files.begin(); it != files.end();) {
    bool drop = false;
    for (const auto& p : prefixes) drop = drop || it->first == p || it->first.starts_with(p + "/");
    it = drop ? files.erase(it) : std::next(it);
  }
  return files;
}

uint64_t TotalSize(const std::map<std::string, std::string>& files) {
  uint64_t n = 0;
  for (const auto& [rel, content] : files) n += content.size();
  return n;
}

TEST_F(IgnoreTest, LeftOutEntriesNeverReachTheDeviceTheirChangesRunNothingAndAnEditedFileRunsWithNewRules) {
  const std::map<std::string, std::string> files = {
      {".halvoignore", "# dependencies and outputs\nnode_modules/\n*.tmp\n!keep.tmp\n/build\nlogs/\n"},
      {"main.c", "int main(void) { return 0; }\n"},
      {"node_modules/lib/index.js", Bytes(5000, 1)},
      {"node_modules/keep.tmp", "not re-included inside a left-out directory\n"},
      {"target/CACHEDIR.TAG", kTag},
      {"target/debug/app", Bytes(20000, 2)},
      {"x.tmp", "scratch\n"},
      {"keep.tmp", "kept\n"},
      {"sub/y.tmp", "scratch too\n"},
      {"sub/keep.tmp", "kept too\n"},
      {"build/out.o", Bytes(3000, 3)},
      {"src/build/gen.c", "generated\n"},
      {"logs/today.log", "a log\n"},
      {"src/logs", "a file with the name of the directory pattern\n"},
  };
  WriteTree(folder_, files);
  const std::vector<std::string> leftOutPaths = {"node_modules", "target", "x.tmp", "sub/y.tmp", "build", "logs"};
  const auto kept = Without(files, leftOutPaths);
  ASSERT_EQ(kept.size(), 6u);
  const uint64_t leftOutSize = TotalSize(files) - TotalSize(kept);

  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());

  auto check = Cli({"backups", "check", "-d", folder_});
  ASSERT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out,
            "build/          .halvoignore:5: /build\n"
            "logs/           .halvoignore:6: logs/\n"
            "node_modules/   .halvoignore:2: node_modules/\n"
            "sub/y.tmp       .halvoignore:3: *.tmp\n"
            "target/         CACHEDIR.TAG\n"
            "x.tmp           .halvoignore:3: *.tmp\n"
            "kept 6 files (" + std::to_string(TotalSize(kept)) + " Bytes), left out 8 files (" +
                std::to_string(leftOutSize / 1024) + " KB)\n");

  auto start = Cli({"backups", "start", "-d", folder_, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s)));
  // A fresh device asks for every file of the inventory: what it stored is
  // the inventory, and the figures count the same files.
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), kept);
  auto end = EndsOfFolder().at(0);
  EXPECT_EQ(Property(end, "client_folder_count"), "6");
  EXPECT_EQ(Property(end, "client_folder_size"), std::to_string(TotalSize(kept)));
  // Only the kept directories are watched: the folder, src, src/build, sub.
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed, 4 paths added", Scaled(20s)))
      << "the watch list is not the kept directories";

  // Changes under what is left out start no run.
  WriteTree(folder_, {{"node_modules/lib/index.js", "changed"},
                      {"node_modules/new/a.js", "new"},
                      {"target/debug/app", "rebuilt"},
                      {"x.tmp", "changed scratch"},
                      {"build/out.o", "relinked"}});
  EXPECT_FALSE(WaitForEventCount(kBegin, 2, 15s)) << "a change under a left-out path started a run";

  // Editing the ignore file is a change: the run it starts uses the new rules.
  WriteTree(folder_, {{".halvoignore", "node_modules/\n/build\nlogs/\n"}});
  ASSERT_TRUE(WaitForEventCount(kBegin, 2, Scaled(30s))) << "the edited ignore file started no run";
  EXPECT_EQ(Property(Events(kBegin).at(1), "triggered_by"), "client-side file change");
  ASSERT_TRUE(WaitForEventCount(kEnd, 2, Scaled(60s)));
  auto now = Without(ReadTree(folder_), {"node_modules", "target", "build", "logs"});
  ASSERT_EQ(now.size(), 8u);  // the two .tmp files are in now; the cache directory stays out
  EXPECT_EQ(Property(EndsOfFolder().at(1), "client_folder_count"), "8");
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), now);

  // The listing shows the folder's figures without what is left out. (Not
  // listed earlier: a first listing marks the folder out of step with the
  // device, which starts a run of its own.)
  auto listing = List();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["Original Folder"], folder_ + " (" + std::to_string(TotalSize(now)) + " Bytes - 8 items)");
}

// An ignore file deeper in the folder, as a gitignore user writes one: it
// leaves out below its own directory, the check names it, and editing it
// starts a run with its new rules.
TEST_F(IgnoreTest, AnIgnoreFileInASubdirectoryLeavesOutBelowItAndItsEditRunsWithNewRules) {
  const std::map<std::string, std::string> files = {{".halvoignore", "*.log\n"},
                                                    {"a.bak", "kept: above the file that leaves .bak out"},
                                                    {"sub/.halvoignore", "*.bak\n!keep.log\n"},
                                                    {"sub/x.bak", "left out"},
                                                    {"sub/deep/y.bak", "left out too"},
                                                    {"sub/keep.log", "re-included"},
                                                    {"sub/other.log", "left out by the root file"},
                                                    {"sub/z.txt", "kept"}};
  WriteTree(folder_, files);
  const auto keptFiles = Without(files, {"sub/x.bak", "sub/deep", "sub/other.log"});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  auto check = Cli({"backups", "check", "-d", folder_});
  ASSERT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out,
            "sub/deep/y.bak   sub/.halvoignore:1: *.bak\n"
            "sub/other.log    .halvoignore:1: *.log\n"
            "sub/x.bak        sub/.halvoignore:1: *.bak\n"
            "kept 5 files (" + std::to_string(TotalSize(keptFiles)) + " Bytes), left out 3 files (" +
                std::to_string(TotalSize(files) - TotalSize(keptFiles)) + " Bytes)\n");

  auto start = Cli({"backups", "start", "-d", folder_, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s)));
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), keptFiles);
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed, 3 paths added", Scaled(20s)));

  WriteTree(folder_, {{"sub/x.bak", "changed, and left out"}});
  EXPECT_FALSE(WaitForEventCount(kBegin, 2, 12s)) << "a change of a left-out file started a run";
  WriteTree(folder_, {{"sub/.halvoignore", "!keep.log\n"}});
  ASSERT_TRUE(WaitForEventCount(kBegin, 2, Scaled(30s))) << "the edited deeper ignore file started no run";
  ASSERT_TRUE(WaitForEventCount(kEnd, 2, Scaled(60s)));
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), Without(ReadTree(folder_), {"sub/other.log"}));
}

}  // namespace
}  // namespace halvo::e2e
