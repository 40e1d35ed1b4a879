// The backed-up folder changing under a run: files deleted, truncated,
// grown, made unreadable, replaced by a folder, a FIFO or a symbolic link during
// the scan or after it and before their upload; the folder itself deleted
// while configured, or given as a symbolic link. The run reports what it
// cannot send, never sends a file that is not the one it hashed (the device
// would hold other bytes under the declared hash), never reads through a
// link, and the next run leaves the device with every file as it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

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
  std::string Changed(const std::string& rel) const {
    return "failed to sync file " + rel + " to device: " + Path(rel) +
           ": changed while it was being sent; it is sent again in the next run";
  }

  std::string folder_, outside_;
};

// The device's answer to the server check is held while the files change:
// the transfer list names them as they were scanned.
TEST_F(FolderFaultsTest, FilesChangedAfterTheScanAreReportedAndLeftToTheNextRun) {
  WriteTree(folder_, {{"keep.txt", "kept\n"},
                      {"deleted.txt", "soon gone\n"},
                      {"truncated.bin", Bytes(64 * 1024, 1)},
                      {"grown.log", "line 1\n"},
                      {"locked.txt", "soon unreadable\n"},
                      {"swapped.txt", "soon a link\n"},
                      {"now_a_folder", "soon a folder\n"},
                      {"now_a_fifo", "soon a FIFO that nobody writes\n"},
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
  // Opened for reading the plain way, a FIFO waits for a writer forever.
  fs::remove(Path("now_a_fifo"));
  ASSERT_EQ(::mkfifo(Path("now_a_fifo").c_str(), 0644), 0);
  fs::rename(Path("sub"), dir_.Join("home/sub-moved"));
  fs::create_directory_symlink(outside_, Path("sub"));
  proxy.Release();

  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end);
  const std::multiset<std::string> want = {
      Failed("deleted.txt", "No such file or directory"),
      Changed("locked.txt"),  // its status changed
      Changed("truncated.bin"),
      Changed("grown.log"),
      "failed to sync file now_a_folder to device: " + Path("now_a_folder") + " is not a regular file",
      "failed to sync file now_a_fifo to device: " + Path("now_a_fifo") + " is not a regular file",
      Failed("swapped.txt", "Too many levels of symbolic links"),
      Failed("sub/inner.txt", "Too many levels of symbolic links"),
  };
  auto messages = ErrorMessages(Property(*end, "cid"));
  EXPECT_EQ(PerFileMessages(messages), want) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages.size(), want.size() + 1) << "and the run's own error";
  EXPECT_EQ(secret.Opened(), std::vector<std::string>{}) << "the agent read through the link";

  // Only the file that stayed as it was hashed went.
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  std::set<std::string> names;
  for (const auto& [rel, content] : stored) names.insert(rel);
  EXPECT_EQ(names, (std::set<std::string>{"keep.txt"}));
  EXPECT_TRUE(AgentServes());

  // Put right, the folder is backed up whole by the next run.
  fs::permissions(Path("locked.txt"), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(Path("now_a_fifo"));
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
  // Hashing the large file gives the test its moment; sanitizer builds hash
  // slowly enough with less.
  const size_t large = (64u << 20) / static_cast<size_t>(halvo::testing::TimeScale());
  const std::map<std::string, std::string> files = {
      {"a_large.bin", Bytes(large, 3)},           {"m_deleted.txt", "soon gone\n"},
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
  int attempts = 0;
  for (int attempt = 1; attempt <= 3 && !changedInTime; ++attempt) {
    attempts = attempt;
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
  std::cout << "the files changed during the scan on attempt " << attempts << "\n";

  // The scan left out what it could not hash; the device asked for those
  // by their size, and their uploads failed; the rest went as it is now.
  // The agent's error line can reach the test after the run's end has
  // reached the device, on a busy machine.
  for (const char* rel : {"m_deleted.txt", "m_locked.txt"}) {
    const std::string line = "Error processing file " + Path(rel) + ": open " + Path(rel) + ": ";
    EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kErr, line, Scaled(10s))) << rel;
    EXPECT_EQ(agent_->Count(ChildProcess::kErr, line), 1u) << rel;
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

TEST_F(FolderFaultsTest, FolderDeletedWhileConfiguredRunsEmptyAndIsBackedUpWhenItIsBack) {
  WriteTree(folder_, {{"a.txt", "version 1\n"}, {"sub/b.txt", "bee\n"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder_).status, 200);
  ASSERT_TRUE(WaitForEnd(folder_, 1));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed", Scaled(20s)));

  // The deletion is a change of the folder: after its quiet period a run
  // finds nothing to send, and says so.
  fs::remove_all(folder_);
  auto end = WaitForEnd(folder_, 2, Scaled(40s));
  ASSERT_TRUE(end) << "no run after the folder went";
  EXPECT_EQ(Property(*end, "client_folder_count"), "0");
  // The run ends right after its scan without waiting for the device's
  // preparation, which may then be cut short; nothing else goes wrong.
  const std::string cutShort = "failed to run backup for folder " + folder_ + " at server side: ";
  for (const auto& m : ErrorMessages(Property(*end, "cid"))) {
    EXPECT_TRUE(m.starts_with(cutShort) && m.ends_with(": context canceled")) << m;
  }
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "Skipping " + folder_ + " due to error: ", 1s));
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut,
                                  "zero file size returned - no file needs to be transferred from client folder path " + folder_, 1s));
  EXPECT_TRUE(AgentServes());
  auto listing = Api("GET", "/backup");
  ASSERT_EQ(listing.json["data"].size(), 1u) << listing.body;
  EXPECT_EQ(listing.json["data"][0]["client_folder_path"], folder_) << "still configured";

  // Changing its settings is refused while it is missing, and nothing is stored.
  const std::string before = ConfigText();
  auto refused = StartBackup(folder_, false, "Elsewhere");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Message(), "stat " + folder_ + ": No such file or directory");
  EXPECT_EQ(ConfigText(), before);

  // The device kept its copy; the folder comes back changed and is backed up.
  EXPECT_EQ(ReadFile(StoredFolder(folder_, kDest) + "/a.txt"), "version 1\n");
  WriteTree(folder_, {{"a.txt", "version 2\n"}, {"c.txt", "new\n"}});
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto back = WaitForEnd(folder_, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(ErrorMessages(Property(*back, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(AllStored(folder_, {"sub/b.txt"}));
}

TEST_F(FolderFaultsTest, NoLinkIsFollowedNotEvenTheFolderItself) {
  const std::string real = dir_.Join("home/real");
  WriteTree(real, {{"a.txt", "only through the link\n"}});
  const std::string linked = dir_.Join("home/linked");
  fs::create_directory_symlink(real, linked);
  WriteTree(folder_, {{"plain.txt", "plain\n"}});
  fs::create_symlink(outside_ + "/secret.txt", Path("secret-link.txt"));
  fs::create_directory_symlink(outside_, Path("private-link"));
  OpenWatch outsideOpened(outside_);
  OpenWatch realOpened(real);
  ASSERT_TRUE(outsideOpened.Watching() && realOpened.Watching());
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());

  // The link names a folder, so the folder is accepted; its run finds no file.
  ASSERT_EQ(StartBackup(linked).status, 200);
  auto end = WaitForEnd(linked, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(Property(*end, "client_folder_count"), "0");
  // A run that ends right after its scan does not wait for the device's
  // preparation; what that costs is reported, but no file is named.
  for (const auto& m : ErrorMessages(Property(*end, "cid"))) EXPECT_EQ(m.find("a.txt"), std::string::npos) << m;
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut,
                                  "zero file size returned - no file needs to be transferred from client folder path " + linked, 1s));
  EXPECT_EQ(ReadTree(StoredFolder(linked, kDest)).size(), 0u);

  // Links inside a folder are left out, to a file or to a folder.
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto inner = WaitForEnd(folder_, 1);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Property(*inner, "client_folder_count"), "1");
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored["plain.txt"], "plain\n");

  auto outside = outsideOpened.Opened();
  EXPECT_EQ(std::count(outside.begin(), outside.end(), "secret.txt"), 0) << "read through a link to a file";
  auto inReal = realOpened.Opened();
  EXPECT_EQ(std::count(inReal.begin(), inReal.end(), "a.txt"), 0) << "read through the folder's link";
}

}  // namespace
}  // namespace halvo::faults
