// What a user does with the CLI, against the real agent and the development
// device, with uploads to the device's own WebDAV endpoint and to nginx: add
// a folder and see every file arrive, pause, resume, stop, a change that
// runs the folder once after 10 quiet seconds, and a device that needs an
// access token.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <thread>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBegin = "client:run_backup_begin";
constexpr const char* kEnd = "client:run_backup_end";
constexpr const char* kDest = "Backups";

// A tree as users have them: nested folders, hidden files, blanks and
// non-ASCII letters in names, an empty file and a few MiB of binary data.
std::map<std::string, std::string> SampleTree() {
  return {
      {"notes.txt", "top level\n"},
      {"empty", ""},
      {".hidden/.profile", "hidden\n"},
      {"a b/c d/e f.txt", "blanks\n"},
      {"Ünïcödé/çödé €.txt", "non-ASCII\n"},
      {"odd/50% #1.txt", "marks\n"},
      {"photos/2024/holiday.raw", Bytes(3 * 1024 * 1024 + 5, 1)},
      {"photos/2024/thumb.jpg", Bytes(70000, 2)},
      {"deep/1/2/3/4/5/leaf.bin", Bytes(4096, 3)},
  };
}

uint64_t TotalSize(const std::map<std::string, std::string>& files) {
  uint64_t n = 0;
  for (const auto& [rel, content] : files) n += content.size();
  return n;
}

class BackupFlowTest : public E2ETest, public ::testing::WithParamInterface<Endpoint> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    folder_ = dir_.Join("home/user/Documents");
    fs::create_directories(folder_);
    UseEndpoint(GetParam());
  }

  void StartDeviceAndAgent(const std::vector<std::string>& simArgs = {}, const std::vector<std::string>& agentArgs = {}) {
    ASSERT_TRUE(StartSim(simArgs));
    ASSERT_TRUE(StartAgent(agentArgs));
  }

  // `backups start`: silent and successful.
  void Start(const std::string& dest = kDest) {
    auto r = Cli({"backups", "start", "-d", folder_, "-b", dest});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  // The n-th end event of this folder.
  std::optional<nlohmann::json> WaitForEnd(size_t n, std::chrono::milliseconds deadline = Scaled(60s)) {
    auto ofFolder = [&](const nlohmann::json& e) { return Property(e, "client_folder_path") == folder_; };
    if (!WaitForEventCount(kEnd, n, deadline, ofFolder)) return std::nullopt;
    std::vector<nlohmann::json> ends;
    for (auto& e : Events(kEnd)) {
      if (ofFolder(e)) ends.push_back(e);
    }
    return ends[n - 1];
  }

  // Waits until the agent watches the folder's directories (the refresh
  // after the folder was added), so that changes from now on are seen.
  void WaitUntilWatched() {
    ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed", Scaled(20s)))
        << "the folder was never watched";
  }

  // The folder's entry in config.yaml, or an undefined node.
  YAML::Node ConfigEntry() const {
    YAML::Node config = YAML::Load(ConfigText());
    return config["backup_settings"][DeviceHash()][folder_];
  }

  std::string folder_;
};

TEST_P(BackupFlowTest, AddedFolderArrivesWholeAndIsListedWithTheDevicesFigures) {
  ASSERT_NO_FATAL_FAILURE(StartDeviceAndAgent());
  auto empty = Cli({"backups", "list"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "") << "no folder configured yet";

  const auto files = SampleTree();
  WriteTree(folder_, files);
  ASSERT_NO_FATAL_FAILURE(Start(std::string("files:/") + kDest));  // the device's own notation is accepted

  auto end = WaitForEnd(1);
  ASSERT_TRUE(end) << "the run never ended";
  EXPECT_TRUE(SameFiles(folder_, kDest));
  const std::string stored = "/" + std::string(kDest) + "/" + kClientID + folder_;
  EXPECT_EQ(Property(*end, "in_progress"), "false");
  EXPECT_EQ(Property(*end, "client_folder_count"), std::to_string(files.size()));
  EXPECT_EQ(Property(*end, "client_folder_size"), std::to_string(TotalSize(files)));
  EXPECT_EQ(Property(*end, "backup_folder_path"), stored);
  EXPECT_EQ(Events("client:run_backup_error").size(), 0u);

  YAML::Node entry = ConfigEntry();
  ASSERT_TRUE(entry.IsMap()) << ConfigText();
  EXPECT_EQ(entry["backupfolderpath"].as<std::string>(), kDest);
  EXPECT_FALSE(entry["paused"].as<bool>());
  EXPECT_TRUE(entry["keephistorycopy"].as<bool>());
  EXPECT_GT(entry["lastcreatedtime"].as<int64_t>(), 0);

  // The device's figures come with a background refresh: list until they do.
  const std::string figures = " (3 MB - " + std::to_string(files.size()) + " items)";
  std::vector<ListedBackup> listing;
  Context wait = Context::Background().WithTimeout(Scaled(30s));
  do {
    listing = List();
    if (listing.size() == 1 && listing[0]["Backup Folder"] == stored + figures) break;
  } while (wait.SleepFor(200ms));
  ASSERT_EQ(listing.size(), 1u);
  ListedBackup& b = listing[0];
  EXPECT_EQ(b["Original Folder"], folder_ + figures);
  EXPECT_EQ(b["Backup Folder"], stored + figures);
  EXPECT_EQ(b["Paused"], "false");
  EXPECT_EQ(b["In Progress"], "false");
  EXPECT_EQ(b["Keep History Copies"], "true");
  EXPECT_TRUE(b["Last Backup"].starts_with("Succeeded - ")) << b["Last Backup"];
  EXPECT_TRUE(b["Last Created"].ends_with(" seconds ago)")) << b["Last Created"];
  EXPECT_EQ(b.count("Stage"), 0u) << "no run under way";
}

TEST_P(BackupFlowTest, PauseHoldsChangesResumeRunsAgainStopForgetsTheFolder) {
  ASSERT_NO_FATAL_FAILURE(StartDeviceAndAgent());
  WriteTree(folder_, {{"a.txt", "first"}, {"sub/b.txt", "bee"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitForEnd(1));
  ASSERT_NO_FATAL_FAILURE(WaitUntilWatched());

  auto paused = Cli({"backups", "pause", "-d", folder_});
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  EXPECT_EQ(paused.out, "");
  EXPECT_TRUE(ConfigEntry()["paused"].as<bool>()) << ConfigText();
  auto listing = List();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["Paused"], "true");

  // A change to a paused folder is seen, held for the quiet period, and then
  // dropped without a run.
  const size_t beginsBefore = Events(kBegin).size();
  WriteTree(folder_, {{"a.txt", "second"}});
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "backup of folder " + folder_ + " is paused - change not backed up",
                                  Scaled(30s)));
  EXPECT_EQ(Events(kBegin).size(), beginsBefore) << "a paused folder ran";
  EXPECT_EQ(testing::ReadFile(StoredFolder(folder_, kDest) + "/a.txt"), "first");

  // `resume` is `start` under another name: not paused, and it runs now.
  auto resumed = Cli({"backups", "resume", "-d", folder_, "-b", kDest});
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_FALSE(ConfigEntry()["paused"].as<bool>()) << ConfigText();
  ASSERT_TRUE(WaitForEnd(2));
  EXPECT_TRUE(SameFiles(folder_, kDest));

  auto stopped = Cli({"backups", "stop", "-d", folder_});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_FALSE(ConfigEntry().IsDefined()) << ConfigText();
  YAML::Node table = YAML::Load(ConfigText())["backup_settings"][DeviceHash()];
  EXPECT_TRUE(table.IsMap() && table.size() == 0) << "the device's table stays, empty:\n" << ConfigText();
  auto gone = Cli({"backups", "list"});
  EXPECT_EQ(gone.exitCode, 0);
  EXPECT_EQ(gone.out, "") << "a stopped folder is not listed";
  EXPECT_TRUE(SameFiles(folder_, kDest)) << "the device keeps its copy";

  // Pausing what is not configured is refused by the CLI.
  auto unknown = Cli({"backups", "pause", "-d", folder_});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: no backup found for client folder path " + folder_ + "\n")) << unknown.err;
}

// The agent starts with an empty configuration (a new installation); the
// folder is added afterwards, and changes to it are backed up by themselves.
// With the stat-walk poller (the portable build) too: it finds a change up
// to its interval late, but the quiet period counts from the change.
TEST_P(BackupFlowTest, TenChangesThenQuietGiveOneRunTenToTwelveSecondsAfterTheLast) {
  ASSERT_NO_FATAL_FAILURE(StartDeviceAndAgent());
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "the deviceID is not found at client side", Scaled(10s)));
  WriteTree(folder_, {{"a/1.txt", "one"}, {"b/2.txt", "two"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitForEnd(1));
  ASSERT_NO_FATAL_FAILURE(WaitUntilWatched());

  const size_t linesBefore = agent_->Lines(ChildProcess::kOut).size();
  std::chrono::steady_clock::time_point lastChange;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(280ms);  // spreads the changes over the 3 s a user takes
    WriteTree(folder_, {{(i % 2 ? "a/" : "b/") + std::to_string(i) + ".txt", "change " + std::to_string(i)}});
    lastChange = std::chrono::steady_clock::now();
  }

  auto started = agent_->WaitForLine(ChildProcess::kOut, "started backup for folder " + folder_ + "...", Scaled(30s),
                                     linesBefore);
  ASSERT_TRUE(started) << "no run after the changes";
  auto after = started->at - lastChange;
  RecordProperty("run_after_last_change_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  EXPECT_GE(after, 10s) << "the run did not wait for 10 quiet seconds";
  EXPECT_LE(after, 10s + Scaled(2s)) << "the run came late";
  auto end = WaitForEnd(2);
  ASSERT_TRUE(end);
  EXPECT_TRUE(SameFiles(folder_, kDest));
  auto begins = Events(kBegin);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(Property(begins[1], "triggered_by"), "client-side file change");

  // Exactly one: reading the files for the run must not count as a change.
  // A second run would start within one more quiet period after this end.
  EXPECT_FALSE(WaitForEventCount(kBegin, 3, Scaled(12s))) << "a second run followed";
}

TEST_P(BackupFlowTest, DeviceAuthLetsTheAgentInAfterTheDeviceRefusedIt) {
  const std::string token = "Bearer e2e-token-7f3a";
  ASSERT_NO_FATAL_FAILURE(StartDeviceAndAgent({"--access-token", token}));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Warning: no --device-authentication provided", Scaled(5s)));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "Could not post heartbeat: 401 Unauthorized - unauthorized",
                                  Scaled(20s)));
  WriteTree(folder_, {{"secret.txt", "only with the token"}});

  // Without the token the device refuses the run: nothing arrives.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "POST /v2/files/backup/c1 401", Scaled(20s)));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "401 Unauthorized", Scaled(20s)));
  EXPECT_FALSE(fs::exists(StoredFolder(folder_, kDest) + "/secret.txt"));

  const size_t simLines = sim_->Lines(ChildProcess::kErr).size();
  auto auth = Cli({"device", "auth", "-a", token});
  ASSERT_EQ(auth.exitCode, 0) << auth.err;
  EXPECT_EQ(auth.out, "");
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "POST /v2/files/client/c1/heartbeat 200", Scaled(20s), simLines))
      << "no accepted heartbeat after the token";
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "POST /v2/message_bus/event_type 200", Scaled(20s), simLines))
      << "the event types were never registered";

  // The refused run's last events may reach the device only now; the run
  // with the token is the one whose begin the device took.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitForEventCount(kBegin, 1, Scaled(20s))) << "no run reached the device with the token";
  const std::string cid = Property(Events(kBegin).front(), "cid");
  ASSERT_TRUE(WaitForEventCount(kEnd, 1, Scaled(60s), [&](const nlohmann::json& e) { return Property(e, "cid") == cid; }));
  EXPECT_TRUE(SameFiles(folder_, kDest));
  // The token is never written to the configuration.
  EXPECT_EQ(ConfigText().find("e2e-token"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, BackupFlowTest, ::testing::Values(Endpoint::kDevice, Endpoint::kNginx), EndpointName);

}  // namespace
}  // namespace halvo::e2e
