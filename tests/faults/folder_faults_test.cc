// The backed-up folder changing under a run: files deleted, truncated,
// grown, made unreadable, replaced by a folder or by a symbolic link during
// the scan or after it and before their upload; the folder itself deleted
// while configured, or given as a symbolic link. The run reports what it
// cannot send, sends what is there as it is now, never reads through a
// link, and the next run leaves the device with every file as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <yaml-cpp/yaml.h>

#include "faults_fixture.h"
#include "gateway_proxy.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;
using halvo::testing::ReadFile;

void Append(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// Turns a message list into a set of its lines, the run's combined error
// split up, for comparisons that ignore the order events arrived in.
std::multiset<std::string> PerFileMessages(const std::vector<std::string>& messages) {
  std::multiset<std::string> out;
  for (const auto& m : messages) {
    if (m.find('\n') == std::string::npos) out.insert(m);
  }
  return out;
}

class FolderFaultsTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("home/docs");
    outside_ = dir_.Join("home/private");
    WriteTree(outside_, {{"secret.txt", "not for the device\n"}, {"inner.txt", "not for the device either\n"}});
    // Unreadable files must stop the agent as they stop any user.
    agentLauncher_ = UnprivilegedLauncher();
  }

  std::string Path(const std::string& rel) const { return folder_ + "/" + rel; }
  std::string Failed(const std::string& rel, const std::string& why) const {
    return "failed to sync file " + rel + " to device: open " + Path(rel) + ": " + why;
  }

  std::string folder_, outside_;
};

// The device's answer to the server check is held while the files change:
// the transfer list names them as they were scanned.
TEST_F(FolderFaultsTest, FilesChangedAfterTheScanAreReportedOrSentAsTheyAreNow) {
  WriteTree(folder_, {{"keep.txt", "kept\n"},
                      {"deleted.txt", "soon gone\n"},
                      {"truncated.bin", Bytes(64 * 1024, 1)},
                      {"grown.log", "line 1\n"},
                      {"locked.txt", "soon unreadable\n"},
                      {"swapped.txt", "soon a link\n"},
                      {"now_a_folder", "soon a folder\n"},
                      {"sub/inner.txt", "its folder soon a link\n"}});
  ASSERT_TRUE(StartSim());
  GatewayProxy proxy(simPorts_.gateway);
  proxy.HoldServerChecks(Scaled(60s));
  ASSERT_TRUE(StartAgent({}, SimPorts{simPorts_.info, proxy.Port(), simPorts_.webdav}));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(proxy.WaitUntilHeld(Scaled(30s))) << "no server check";

  OpenWatch secret(outside_);
  ASSERT_TRUE(secret.Watching());
  fs::remove(Path("deleted.txt"));
  fs::resize_file(Path("truncated.bin"), 1000);
  Append(Path("grown.log"), Bytes(300 * 1024, 2));
  fs::permissions(Path("locked.txt"), fs::perms::none);
  fs::remove(Path("swapped.txt"));
  fs::create_symlink(outside_ + "/secret.txt", Path("swapped.txt"));
  fs::remove(Path("now_a_folder"));
  WriteTree(Path("now_a_folder"), {{"inner.txt", "inside\n"}});
  fs::rename(Path("sub"), dir_.Join("home/sub-moved"));
  fs::create_directory_symlink(outside_, Path("sub"));
  proxy.Release();

  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end);
  const std::multiset<std::string> want = {
      Failed("deleted.txt", "No such file or directory"),
      Failed("locked.txt", "Permission denied"),
      Failed("now_a_folder", "not a regular file"),
      Failed("swapped.txt", "Too many levels of symbolic links"),
      Failed("sub/inner.txt", "Too many levels of symbolic links"),
  };
  auto messages = ErrorMessages(Property(*end, "cid"));
  EXPECT_EQ(PerFileMessages(messages), want) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages.size(), want.size() + 1) << "and the run's own error";
  EXPECT_EQ(secret.Opened(), std::vector<std::string>{}) << "the agent read through the link";

  // What could be sent went as it is now, not as it was scanned.
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  std::set<std::string> names;
  for (const auto& [rel, content] : stored) names.insert(rel);
  EXPECT_EQ(names, (std::set<std::string>{"grown.log", "keep.txt", "truncated.bin"}));
  EXPECT_EQ(stored["truncated.bin"], ReadFile(Path("truncated.bin")));
  EXPECT_EQ(stored["grown.log"], ReadFile(Path("grown.log")));
  EXPECT_TRUE(AgentServes());

  // Put right, the folder is backed up whole by the next run.
  fs::permissions(Path("locked.txt"), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(Path("swapped.txt"));
  WriteTree(folder_, {{"swapped.txt", "a file again\n"}});
  fs::remove(Path("sub"));
  fs::rename(dir_.Join("home/sub-moved"), Path("sub"));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto next = WaitForEnd(folder_, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(ErrorMessages(Property(*next, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(SameFiles(folder_, kDest));
}

// The agent is stopped (SIGSTOP) the moment its hash walk opens the first,
// large file; the files after it change before it goes on, so the walk meets
// them changed: the sizes are from before, the hashes from after. Should the
// test thread come too late (the agent already past the large file), the
// attempt is repeated on a fresh folder.
TEST_F(FolderFaultsTest, FilesChangedDuringTheScanAreReportedOrSentAsTheyAreNow) {
  const std::map<std::string, std::string> files = {
      {"a_large.bin", Bytes(64 * 1024 * 1024, 3)}, {"m_deleted.txt", "soon gone\n"},
      {"m_grown.log", "line 1\n"},                 {"m_locked.txt", "soon unreadable\n"},
      {"m_swapped.txt", "soon a link\n"},          {"m_truncated.bin", Bytes(64 * 1024, 4)},
      {"z_keep.txt", "kept\n"}};
  agentEnv_["HALVO_CLIENT_BACKUP_SCAN_THROTTLING"] = "1";  // one file at a time, in name order
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  OpenWatch secret(outside_);
  ASSERT_TRUE(secret.Watching());

  bool changedInTime = false;
  std::optional<nlohmann::json> end;
  for (int attempt = 1; attempt <= 3 && !changedInTime; ++attempt) {
    folder_ = dir_.Join("home/docs" + std::to_string(attempt));
    WriteTree(folder_, files);
    OpenWatch opened(folder_);
    ASSERT_TRUE(opened.Watching());
    ASSERT_EQ(StartBackup(folder_).status, 200);
    std::vector<std::string> seen;
    ASSERT_TRUE(opened.WaitForOpen("a_large.bin", Scaled(30s), seen)) << "the scan never hashed the large file";
    ASSERT_EQ(::kill(agent_->Pid(), SIGSTOP), 0);
    for (auto& n : opened.Opened()) seen.push_back(std::move(n));
    changedInTime = std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n == "." || n == "a_large.bin"; });
    if (changedInTime) {
      fs::remove(Path("m_deleted.txt"));
      fs::resize_file(Path("m_truncated.bin"), 1000);
      Append(Path("m_grown.log"), Bytes(300 * 1024, 5));
      fs::permissions(Path("m_locked.txt"), fs::perms::none);
      fs::remove(Path("m_swapped.txt"));
      fs::create_symlink(outside_ + "/secret.txt", Path("m_swapped.txt"));
    }
    ASSERT_EQ(::kill(agent_->Pid(), SIGCONT), 0);
    end = WaitForEnd(folder_, 1);
    ASSERT_TRUE(end);
  }
  ASSERT_TRUE(changedInTime) << "the agent was never stopped before it hashed the files after the large one";

  // The scan left out what it could not hash; the device asked for those
  // by their size, and their uploads failed; the rest went as it is now.
  for (const char* rel : {"m_deleted.txt", "m_locked.txt"}) {
    EXPECT_EQ(agent_->Count(ChildProcess::kErr, "Error processing file " + Path(rel) + ": open " + Path(rel) + ": "), 1u) << rel;
  }
  const std::multiset<std::string> want = {
      Failed("m_deleted.txt", "No such file or directory"),
      Failed("m_locked.txt", "Permission denied"),
      Failed("m_swapped.txt", "Too many levels of symbolic links"),
  };
  auto messages = ErrorMessages(Property(*end, "cid"));
  EXPECT_EQ(PerFileMessages(messages), want) << ::testing::PrintToString(messages);
  EXPECT_EQ(secret.Opened(), std::vector<std::string>{}) << "the agent read through the link";
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  std::set<std::string> names;
  for (const auto& [rel, content] : stored) names.insert(rel);
  EXPECT_EQ(names, (std::set<std::string>{"a_large.bin", "m_grown.log", "m_truncated.bin", "z_keep.txt"}));
  EXPECT_EQ(stored["m_truncated.bin"], ReadFile(Path("m_truncated.bin")));
  EXPECT_EQ(stored["m_grown.log"], ReadFile(Path("m_grown.log")));
  EXPECT_TRUE(AgentServes());

  fs::permissions(Path("m_locked.txt"), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(Path("m_swapped.txt"));
  WriteTree(folder_, {{"m_swapped.txt", "a file again\n"}});
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto next = WaitForEnd(folder_, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(ErrorMessages(Property(*next, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(SameFiles(folder_, kDest));
}

}  // namespace
}  // namespace halvo::faults
