// What the agent leaves out by itself, whatever the folder's rules say: file
// names that are not UTF-8 (the device's JSON cannot carry them, and a name
// changed on the way would never match: the folder would run again at every
// listing), and the agent's own log and config folders inside a backed-up
// folder (every log line would be a change, and the local API key would go
// to the device).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "faults_fixture.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LeftOutTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("home/user");
  }

  // The agent's log file of `name`; the same lines also reach its streams.
  std::string LogFile(const std::string& name) const { return halvo::testing::ReadFile(logDir_ + "/" + name); }

  std::string folder_;
};

TEST_F(LeftOutTest, NamesThatAreNotUTF8AreReportedOnceARunAndListingsStartNoRunLoop) {
  const std::map<std::string, std::string> kept = {{"a.txt", "alpha\n"}, {"r\xc3\xa9sum\xc3\xa9.txt", "cv\n"}};
  WriteTree(folder_, kept);
  // Two names that a replacement character would make one key, and a
  // directory whose files are all left out with it.
  WriteTree(folder_, {{"bad\xff\xfename", "one\n"}, {"bad\xfe\xffname", "two\n"}, {"dir\xff/inner.txt", "in\n"}});
  const std::vector<std::string> lines = {
      "skipping directory " + folder_ + "/dir\\xff and everything in it: the name is not valid UTF-8",
      "skipping file " + folder_ + "/bad\\xfe\\xffname: the name is not valid UTF-8",
      "skipping file " + folder_ + "/bad\\xff\\xfename: the name is not valid UTF-8",
  };

  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(Property(*end, "client_folder_count"), "2");
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), kept);
  auto messages = ErrorMessages(Property(*end, "cid"));
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, lines);
  for (const auto& l : lines) EXPECT_EQ(Occurrences(LogFile("err.log"), "ERROR: " + l + "\n"), 1u) << l;
  // Watched: the folder only, not the directory of such a name.
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed, 1 paths added", Scaled(20s)));

  // Listings compare the folder's figures with the device's: they agree, so
  // they start no runs. (The very first one may find no device figures yet
  // and start one run.) Figures that differ would start a run 10 s after
  // each listing that follows a run: three more within this time.
  const auto until = std::chrono::steady_clock::now() + 35s;
  ApiAnswer listing;
  while (std::chrono::steady_clock::now() < until) {
    listing = Api("GET", "/backup");
    ASSERT_EQ(listing.status, 200) << listing.body;
    std::this_thread::sleep_for(1s);
  }
  const size_t runs = FolderEvents(kBegin, folder_).size();
  EXPECT_LE(runs, 2u) << "listings kept starting runs";
  ASSERT_EQ(listing.json["data"].size(), 1u) << listing.body;
  EXPECT_EQ(listing.json["data"][0]["client_folder_count"], 2) << listing.body;
  EXPECT_EQ(listing.json["data"][0]["backup_folder_count"], 2) << listing.body;
  // Each run said it once.
  ASSERT_TRUE(WaitForEnd(folder_, runs));
  for (const auto& l : lines) EXPECT_EQ(Occurrences(LogFile("err.log"), "ERROR: " + l + "\n"), runs) << l;

  // Changes to such names are not changes of the backup: they start no run.
  WriteTree(folder_, {{"bad\xff\xfename", "changed\n"}, {"dir\xff/new.txt", "new\n"}});
  EXPECT_FALSE(WaitForEventCount(kBegin, runs + 1, 15s)) << "a change of a left-out name started a run";
}

TEST_F(LeftOutTest, TheAgentsOwnFoldersInsideABackedUpFolderAreNeverSentNorWatched) {
  configDir_ = folder_ + "/.config/halvo";
  logDir_ = folder_ + "/logs";
  fs::create_directories(logDir_);
  const std::map<std::string, std::string> files = {{"a.txt", "alpha\n"}, {"sub/b.txt", "bravo\n"},
                                                    {".config/other.conf", "another program's\n"}};
  WriteTree(folder_, files);

  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(fs::exists(configDir_ + "/api-key"));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), files);
  EXPECT_EQ(Property(*end, "client_folder_count"), "3");
  // Watched: the folder, sub and .config, not the agent's folders.
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed, 3 paths added", Scaled(20s)));

  // The agent writing its log and config starts no run.
  for (int i = 0; i < 5; ++i) {
    std::ofstream(logDir_ + "/out.log", std::ios::app) << "a log line " << i << "\n";
    std::ofstream(logDir_ + "/extra-" + std::to_string(i) + ".log") << "x\n";
    std::ofstream(configDir_ + "/scratch", std::ios::app) << i;
  }
  EXPECT_FALSE(WaitForEventCount(kBegin, 2, 15s)) << "a write in the agent's own folders started a run";

  // A change elsewhere in the folder does, and its run leaves them out too.
  WriteTree(folder_, {{"c.txt", "charlie\n"}});
  auto next = WaitForEnd(folder_, 2, Scaled(60s));
  ASSERT_TRUE(next) << "a change of the folder started no run";
  auto now = files;
  now["c.txt"] = "charlie\n";
  EXPECT_EQ(ReadTree(StoredFolder(folder_, kDest)), now);
  EXPECT_FALSE(fs::exists(StoredFolder(folder_, kDest) + "/.config/halvo"));
  EXPECT_FALSE(fs::exists(StoredFolder(folder_, kDest) + "/logs"));

  EXPECT_EQ(Occurrences(LogFile("out.log"), "INFO:  the agent's own folders are left out of the backup of " + folder_ +
                                           ": log folder " + logDir_ + ", config folder " + configDir_ + "\n"),
            1u)
      << LogFile("out.log");
}

}  // namespace
}  // namespace halvo::faults
