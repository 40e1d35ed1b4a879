// Folders as people type them, through the real agent and CLI: spellings of
// one folder (a trailing slash from shell completion, "//", ".."), a file
// given as the folder, relative paths, folders inside each other, a folder
// holding one of the kernel's file systems, and an older config.yaml that
// spelled a folder with a trailing slash.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "e2e_fixture.h"
#include "support/scoped_mount.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnd = "client:run_backup_end";
constexpr const char* kDest = "Backups";

class FoldersTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    home_ = dir_.Join("home/u");
    fs::create_directories(home_);
  }

  // The folders of the device's table in config.yaml, as written there.
  std::vector<std::string> ConfiguredKeys() const {
    std::vector<std::string> keys;
    YAML::Node table = YAML::Load(ConfigText())["backup_settings"][DeviceHash()];
    if (!table.IsMap()) return keys;
    for (const auto& entry : table) keys.push_back(entry.first.as<std::string>());
    return keys;
  }

  // The folder paths of `backups list`, in its order.
  std::vector<std::string> ListedFolders() {
    std::vector<std::string> out;
    for (auto& b : List()) {
      const std::string& shown = b["Original Folder"];
      out.push_back(shown.substr(0, shown.find(" (")));
    }
    return out;
  }

  size_t EndsOf(const std::string& folder) const {
    size_t n = 0;
    for (auto& e : Events(kEnd)) n += Property(e, "client_folder_path") == folder ? 1 : 0;
    return n;
  }
  bool WaitForEndOf(const std::string& folder, size_t n) {
    return WaitForEventCount(kEnd, n, Scaled(60s),
                             [&](const nlohmann::json& e) { return Property(e, "client_folder_path") == folder; });
  }

  std::string home_;
};

// What went wrong before: "X/" made a second folder, and stopping "X/"
// removed X's state while config.yaml kept X. Now every spelling is X.
TEST_F(FoldersTest, EverySpellingIsTheOneFolderBackedUpPausedAndRemoved) {
  const std::string x = home_ + "/X";
  WriteTree(x, {{"a.txt", "a"}, {"sub/b.txt", "b"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());

  auto first = Cli({"backups", "start", "-d", x, "-b", kDest});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(WaitForEndOf(x, 1));
  for (const std::string& spelling : {x + "/", home_ + "//X", home_ + "/other/../X/."}) {
    SCOPED_TRACE(spelling);
    auto again = Cli({"backups", "start", "-d", spelling, "-b", kDest});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "") << "the folder was taken for one inside or around itself";
  }
  EXPECT_EQ(ConfiguredKeys(), std::vector<std::string>{x}) << ConfigText();
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{x});
  EXPECT_TRUE(SameFiles(x, kDest));

  auto paused = Cli({"backups", "pause", "-d", x + "/"});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["Paused"], "true");
  auto errors = Cli({"backups", "errors", "-d", x + "//"});
  EXPECT_EQ(errors.exitCode, 0) << errors.err;

  auto stopped = Cli({"backups", "stop", "-d", x + "/"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(ConfiguredKeys(), std::vector<std::string>{}) << ConfigText();
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{});
  auto gone = Cli({"backups", "pause", "-d", x});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_TRUE(gone.err.starts_with("Error: no backup found for client folder path " + x + "\n")) << gone.err;
}

// A config.yaml written by an agent that kept the slash: it still names the
// folder, and the next save writes it clean.
TEST_F(FoldersTest, AnOlderConfigWithATrailingSlashLoadsAsTheFolderAndIsSavedClean) {
  const std::string x = home_ + "/X";
  WriteTree(x, {{"a.txt", "a"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const std::string hash = DeviceHash();
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_TRUE(agent_->WaitForExit(Scaled(15s)));
  WriteTree(configDir_, {{"config.yaml", "backup_settings:\n    " + hash + ":\n        " + x +
                                             "/:\n            backupfolderpath: Backups\n            lastcreatedtime: "
                                             "1700000000\n            paused: false\n            keephistorycopy: true\n"}});
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(WaitForEndOf(x, 1)) << "the start-up run of the folder";
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{x});
  auto paused = Cli({"backups", "pause", "-d", x});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  EXPECT_EQ(ConfiguredKeys(), std::vector<std::string>{x}) << ConfigText();
  EXPECT_TRUE(YAML::Load(ConfigText())["backup_settings"][hash][x]["paused"].as<bool>());
}

TEST_F(FoldersTest, AFileIsNoFolderAndNothingIsStored) {
  const std::string file = home_ + "/notes.txt";
  WriteTree(home_, {{"notes.txt", "not a folder"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const std::string before = ConfigText();
  auto r = Cli({"backups", "start", "-d", file, "-b", kDest});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: 400 Bad Request - " + file + " is not a directory\n")) << r.err;
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{});
}

// As rclone and restic take them: relative to the shell's directory.
TEST_F(FoldersTest, RelativeFoldersAreTakenFromTheCurrentDirectory) {
  const std::string docs = home_ + "/Documents";
  WriteTree(docs, {{"a.txt", "a"}, {"b.log", "b"}, {".halvoignore", "*.log\n"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  auto started = CliIn(home_, {"backups", "start", "-d", "Documents", "-b", kDest});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{docs});
  ASSERT_TRUE(WaitForEndOf(docs, 1));

  auto check = CliIn(docs, {"backups", "check", "-d", "."});
  ASSERT_EQ(check.exitCode, 0) << check.err;
  EXPECT_EQ(check.out, "b.log   .halvoignore:1: *.log\nkept 2 files (7 Bytes), left out 1 files (1 Bytes)\n");
  auto paused = CliIn(docs, {"backups", "pause", "-d", "../Documents/"});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  auto stopped = CliIn(home_ + "/..", {"backups", "stop", "-d", "u/Documents"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(ListedFolders(), std::vector<std::string>{});
}

// Allowed, since each folder is its own backup, but said: the files of the
// inner one go to the device twice.
TEST_F(FoldersTest, AFolderInsideOrAroundAnotherIsAddedWithAWarning) {
  const std::string outer = home_ + "/a", inner = home_ + "/a/b", beside = home_ + "/ab";
  WriteTree(inner, {{"x.txt", "x"}});
  WriteTree(beside, {{"y.txt", "y"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  auto first = Cli({"backups", "start", "-d", outer, "-b", kDest});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  auto nested = Cli({"backups", "start", "-d", inner, "-b", kDest});
  ASSERT_EQ(nested.exitCode, 0) << nested.err;
  EXPECT_EQ(nested.err, "warning: " + inner + " is inside " + outer + ", which is backed up too: its files will be sent twice\n");
  auto besides = Cli({"backups", "start", "-d", beside, "-b", kDest});
  ASSERT_EQ(besides.exitCode, 0) << besides.err;
  EXPECT_EQ(besides.err, "") << "a/b and ab are not inside each other";
  auto around = Cli({"backups", "start", "-d", home_, "-b", kDest});
  ASSERT_EQ(around.exitCode, 0) << around.err;
  EXPECT_EQ(around.err,
            "warning: " + outer + " is inside " + home_ + ", which is backed up too: its files will be sent twice\n"
            "warning: " + inner + " is inside " + home_ + ", which is backed up too: its files will be sent twice\n"
            "warning: " + beside + " is inside " + home_ + ", which is backed up too: its files will be sent twice\n");
  EXPECT_EQ(ListedFolders().size(), 4u);
}

// "/" can be backed up without walking the kernel's files: a folder that
// holds a mount of proc backs up its own files only, and watches only its
// own directories.
TEST_F(FoldersTest, AKernelFileSystemInsideTheFolderIsNeitherBackedUpNorWatched) {
  const std::string folder = home_ + "/root";
  WriteTree(folder, {{"docs/a.txt", "a"}});
  fs::create_directories(folder + "/proc");
  halvo::testing::ScopedMount proc("proc", folder + "/proc");
  if (!proc.Mounted()) GTEST_SKIP() << "cannot mount proc here: " << proc.Why();
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  auto check = Cli({"backups", "check", "-d", folder});
  ASSERT_EQ(check.exitCode, 0) << check.err;
  EXPECT_TRUE(check.out.starts_with("proc/   ")) << check.out;
  EXPECT_NE(check.out.find("kept 1 files (1 Bytes), left out 0 files (0 Bytes)\n"), std::string::npos) << check.out;

  auto start = Cli({"backups", "start", "-d", folder, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(WaitForEndOf(folder, 1));
  EXPECT_EQ(ReadTree(StoredFolder(folder, kDest)), (std::map<std::string, std::string>{{"docs/a.txt", "a"}}));
  // The folder and docs.
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed, 2 paths added", Scaled(20s)));
}

}  // namespace
}  // namespace halvo::e2e
