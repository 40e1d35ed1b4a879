// A run as the user sees it while it goes on: the listing's live stage,
// remaining count and speed, and a SIGTERM in the middle of a transfer that
// ends the agent at once with its configuration intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDest = "Backups";

class RunTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    folder_ = dir_.Join("media");
  }

  std::string folder_;
};

TEST_F(RunTest, ListingShowsTheLiveStageRemainingCountAndSpeedOfALargeFolder) {
  // Six files of 3 MiB through a link of 2 MiB/s per upload: the transfer
  // takes a few seconds, long enough to be listed under way.
  std::map<std::string, std::string> files;
  for (unsigned i = 0; i < 6; ++i) files["video/clip" + std::to_string(i) + ".mp4"] = Bytes(3 * 1024 * 1024, i);
  files["video/index.txt"] = "six clips\n";
  WriteTree(folder_, files);
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string(2 * 1024 * 1024)}));
  ASSERT_TRUE(StartAgent());
  auto start = Cli({"backups", "start", "-d", folder_, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;

  // List as a user watching the run would, until it shows the transfer
  // with files left and a measured speed.
  ListedBackup during;
  std::vector<std::string> stagesSeen;
  Context wait = Context::Background().WithTimeout(Scaled(60s));
  do {
    auto listing = List();
    ASSERT_EQ(listing.size(), 1u);
    if (listing[0].count("Stage")) {
      if (stagesSeen.empty() || stagesSeen.back() != listing[0]["Stage"]) stagesSeen.push_back(listing[0]["Stage"]);
      // The speed is measured after the transfer's first second.
      const std::string& speed = listing[0]["Speed"];
      if (listing[0]["Stage"] == "transfer" && speed.ends_with("B/s") && !speed.starts_with("0.00 ") &&
          std::stoi(listing[0]["Remaining Count"]) > 0) {
        during = listing[0];
        break;
      }
    }
  } while (wait.SleepFor(100ms));
  ASSERT_FALSE(during.empty()) << "never listed a transfer under way";
  EXPECT_EQ(during["In Progress"], "true");
  EXPECT_EQ(during["Original Folder"], folder_ + " (18 MB - 7 items)");
  int remaining = std::stoi(during["Remaining Count"]);
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 7);
  EXPECT_TRUE(during["Speed"].ends_with("B/s")) << during["Speed"];
  EXPECT_EQ(stagesSeen.back(), "transfer");

  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));
  EXPECT_TRUE(SameFiles(folder_, kDest));
  auto after = List();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["In Progress"], "false");
  EXPECT_EQ(after[0].count("Stage"), 0u) << "the session lines go with the run";

  // Progress went out as events as well, with the count going down.
  std::vector<int> counts;
  for (const auto& e : Events("client:run_backup_progress")) {
    if (Property(e, "stage") == "transfer") counts.push_back(std::stoi(Property(e, "remaining_count")));
  }
  ASSERT_GE(counts.size(), 2u);
  EXPECT_TRUE(std::is_sorted(counts.rbegin(), counts.rend())) << "remaining count rose during the transfer";
  EXPECT_LT(counts.back(), counts.front());
}

TEST_F(RunTest, SigtermDuringATransferEndsTheAgentAndItsConfigurationStillServes) {
  WriteTree(folder_, {{"small.txt", "small"}, {"huge.iso", Bytes(2 * 1024 * 1024, 9)}});
  // The device takes the large upload and never answers it: the run stays
  // in its transfer until the agent goes.
  ASSERT_TRUE(StartSim({"--stall-uploads-matching", "huge\\.iso$"}));
  ASSERT_TRUE(StartAgent());
  auto start = Cli({"backups", "start", "-d", folder_, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "huge.iso stalled until shutdown", Scaled(30s)));

  ASSERT_TRUE(agent_->Signal(SIGTERM));
  auto status = agent_->WaitForExit(Scaled(15s));
  ASSERT_TRUE(status) << "the run held the agent up";
  EXPECT_EQ(*status, 0);
  auto shutting = agent_->WaitForLine(ChildProcess::kOut, "INFO:  Shutting down halvo-client-backup...", Scaled(5s));
  auto stopped = agent_->WaitForLine(ChildProcess::kOut, "INFO:  Module halvo-client-backup stopped", Scaled(5s));
  ASSERT_TRUE(shutting && stopped);
  EXPECT_LE(shutting->at, stopped->at);

  YAML::Node config;
  ASSERT_NO_THROW(config = YAML::Load(ConfigText())) << ConfigText();
  YAML::Node entry = config["backup_settings"][DeviceHash()][folder_];
  ASSERT_TRUE(entry.IsMap()) << ConfigText();
  EXPECT_EQ(entry["backupfolderpath"].as<std::string>(), kDest);
  EXPECT_FALSE(entry["paused"].as<bool>());

  // The same configuration serves the next start: the device comes back
  // without the fault on its ports, and the start-up run completes the
  // backup.
  SimPorts ports = simPorts_;
  ASSERT_EQ(StopSim(), 0);
  ASSERT_TRUE(StartSim({}, ports));
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "client folder path: " + folder_, Scaled(10s)));
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s),
                                [&](const nlohmann::json& e) { return Property(e, "triggered_by") == "startup"; }));
  EXPECT_TRUE(SameFiles(folder_, kDest));
}

}  // namespace
}  // namespace halvo::e2e
