// What the agent says of its runs and of the device, checked against what
// really happened: events that show each stage under a slow bus, progress
// that moves within one large file, a failed run whose report never reached
// the device, the device's state while it is stopped and started again, the
// health check's exit status, and the run's one line in out.log.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

constexpr const char* kDest = "Backups";

class StatusTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    folder_ = dir_.Join("docs");
  }

  // `backups list -o json`: the folder's record as the agent sent it.
  nlohmann::json Record() {
    auto r = Cli({"backups", "list", "-o", "json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    try {
      auto list = nlohmann::json::parse(r.out);
      if (list.is_array() && list.size() == 1) return list[0];
    } catch (const std::exception&) {
    }
    ADD_FAILURE() << "not one record: " << r.out;
    return nlohmann::json::object();
  }

  // GET /device with the agent's key, or with `key` when given.
  std::pair<int, nlohmann::json> Device(const std::optional<std::string>& key = std::nullopt) {
    httplib::Client agent("127.0.0.1", agentPort_);
    httplib::Headers headers;
    headers.emplace("Authorization", key.value_or(AgentKey()));
    auto res = agent.Get("/device", headers);
    if (!res) return {0, nullptr};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  std::string AgentKey() const {
    std::ifstream in(configDir_ + "/api-key");
    std::string key;
    std::getline(in, key);
    return key;
  }

  // Waits until GET /device says `reachable`.
  bool WaitForDevice(bool reachable, std::chrono::milliseconds deadline) {
    Context wait = Context::Background().WithTimeout(deadline);
    do {
      auto [status, body] = Device();
      if (status == 200 && body.value("reachable", !reachable) == reachable) return true;
    } while (wait.SleepFor(100ms));
    return false;
  }

  std::string OutLog() const {
    std::ifstream in(logDir_ + "/out.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string folder_;
};

TEST_F(StatusTest, UnderASlowBusEveryEventShowsTheStageItWasPublishedIn) {
  // The bus answers each publication after 0.35 s: the run is long over
  // before its events are all in, and each must still say what the run
  // said when it published it.
  WriteTree(folder_, {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c/d.txt", "delta"}});
  ASSERT_TRUE(StartSim({"--publish-delay-ms", "350"}));
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(Cli({"backups", "start", "-d", folder_, "-b", kDest}).exitCode, 0);
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));

  std::vector<std::string> seen;
  for (const auto& e : Events()) {
    const std::string name = e.value("name", "");
    if (name == "client:run_backup_begin") seen.push_back("begin " + Property(e, "in_progress"));
    if (name == "client:run_backup_progress") seen.push_back(Property(e, "stage") + " " + Property(e, "in_progress"));
    if (name == "client:run_backup_end") seen.push_back("end " + Property(e, "in_progress"));
  }
  // The scan's two events, the server check's, then the transfer's (one a
  // second, possibly none for three small files), then the end.
  ASSERT_GE(seen.size(), 5u) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"begin true", "scan true", "scan true", "server_check true"}));
  for (size_t i = 4; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "transfer true") << i;
  EXPECT_EQ(seen.back(), "end false");
  EXPECT_TRUE(SameFiles(folder_, kDest));
}

TEST_F(StatusTest, ProgressOfOneLargeFileMovesByTheByteAtTheSpeedOfTheLink) {
  // One file of 16 MiB through a reader of 2 MiB/s: about 8 s of transfer.
  // The sender's socket buffer (up to 4 MiB on loopback) is counted as
  // sent when it is taken, so the file must be larger than that by far.
  constexpr int64_t kRate = 2 * 1024 * 1024;
  constexpr int64_t kSize = 8 * kRate;
  WriteTree(folder_, {{"video.mp4", Bytes(kSize, 3)}});
  // The device makes the destination's folders as a PUT asks for them, so
  // the file goes out in one PUT, not a refused one and then another.
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string(kRate), "--webdav-autocreate"}));
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(Cli({"backups", "start", "-d", folder_, "-b", kDest}).exitCode, 0);

  // Sampled every 0.5 s, as a page or a script would, until the run ends.
  std::vector<int64_t> remaining;
  std::vector<double> speeds;
  Context wait = Context::Background().WithTimeout(Scaled(90s));
  bool ended = false;
  do {
    auto record = Record();
    if (!record.value("in_progress", false) && !remaining.empty()) {
      ended = true;
      break;
    }
    if (!record.contains("session") || record["session"].value("stage", "") != "transfer") continue;
    const auto& session = record["session"];
    if (!session.contains("remaining_size")) continue;
    EXPECT_EQ(session.value("total_size", int64_t{-1}), kSize);
    EXPECT_EQ(session.value("total_count", int64_t{-1}), 1);
    remaining.push_back(session["remaining_size"].get<int64_t>());
    // The speed is the last five seconds' rate: once the first burst into
    // the socket buffers is out of that window, it is the link's.
    if (remaining.size() > 11 && session.contains("speed")) speeds.push_back(session["speed"].get<double>());
  } while (wait.SleepFor(500ms));
  ASSERT_TRUE(ended) << "the run did not end";

  int falls = 0;
  for (size_t i = 1; i < remaining.size(); ++i) {
    EXPECT_LE(remaining[i], remaining[i - 1]) << "remaining size rose at sample " << i;
    falls += remaining[i] < remaining[i - 1];
  }
  EXPECT_GE(falls, 5) << "remaining_size fell only " << falls << " times within the file: "
                      << ::testing::PrintToString(remaining);
  ASSERT_FALSE(speeds.empty());
  for (double speed : speeds) {
    EXPECT_GT(speed, kRate / 2.0) << ::testing::PrintToString(speeds);
    EXPECT_LT(speed, kRate * 2.0) << ::testing::PrintToString(speeds);
  }
  EXPECT_TRUE(SameFiles(folder_, kDest));
}

TEST_F(StatusTest, AFailedRunWhoseReportWasLostIsListedFailedAndTheDevicesStateFollowsItsOutage) {
  WriteTree(folder_, {{"a.txt", "alpha"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(Cli({"backups", "start", "-d", folder_, "-b", kDest}).exitCode, 0);
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));
  EXPECT_EQ(Cli({"backups", "health"}).exitCode, 0);

  // The end-of-run line, with what the run sent.
  const std::regex endLine("INFO:  backup of folder " + folder_ +
                           " ended: succeeded \\(cid [A-Za-z0-9]{4}\\); sent 1 of 1 files \\(5 bytes\\), 0 failed, "
                           "in [0-9.]+ s\n");
  EXPECT_TRUE(std::regex_search(OutLog(), endLine)) << OutLog();
  // The device's record of that success, once refreshed.
  Context refreshed = Context::Background().WithTimeout(Scaled(30s));
  while (Record().value("backup_folder_count", 0) != 1 && refreshed.SleepFor(100ms)) {
  }
  ASSERT_EQ(Record().value("last_backup_succeeded", false), true);

  // The device goes away: the next run fails, and its report with it.
  {
    auto [status, body] = Device();
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body.value("reachable", false), true) << body.dump();
  }
  SimPorts ports = simPorts_;
  ASSERT_EQ(StopSim(), 0);
  ASSERT_EQ(Cli({"backups", "start", "-d", folder_, "-b", kDest}).exitCode, 0);
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "backup of folder " + folder_ + " ended: failed", Scaled(60s)));
  ASSERT_TRUE(WaitForDevice(false, Scaled(30s)));
  // The outcome is kept once the run has left the table of runs under way.
  Context kept = Context::Background().WithTimeout(Scaled(10s));
  while (Record().value("last_backup_succeeded", true) && kept.SleepFor(50ms)) {
  }
  auto [status, device] = Device();
  EXPECT_TRUE(device.contains("since") && device.contains("last_error")) << device.dump();
  EXPECT_EQ(Device("not the key").first, 403) << "GET /device is behind the key";

  // List (text and JSON) say Failed, and one warning names the device.
  auto list = Cli({"backups", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  auto listed = ParseListing(list.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["Last Backup"].starts_with("Failed - ")) << list.out;
  EXPECT_TRUE(list.err.starts_with("Warning: device not reachable since ")) << list.err;
  EXPECT_EQ(std::count(list.err.begin(), list.err.end(), '\n'), 1) << list.err;
  auto record = Record();
  EXPECT_EQ(record.value("last_backup_succeeded", true), false) << record.dump();
  EXPECT_TRUE(record.contains("behind_since")) << record.dump();
  EXPECT_TRUE(record.contains("last_success_time")) << record.dump();
  auto errors = Cli({"backups", "errors", "-d", folder_});
  EXPECT_NE(errors.out.find("The last backup run failed: "), std::string::npos) << errors.out;

  // Health: the device and the failed run, exit status 1; JSON says so too.
  auto health = Cli({"backups", "health"});
  EXPECT_EQ(health.exitCode, 1);
  EXPECT_NE(health.out.find("device not reachable since "), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("folder " + folder_ + ": the last backup failed"), std::string::npos) << health.out;
  EXPECT_EQ(health.err, "") << "problems are the command's output, not an error";
  auto healthJSON = Cli({"backups", "health", "-o", "json", "--max-behind", "0s"});
  EXPECT_EQ(healthJSON.exitCode, 1);
  auto parsed = nlohmann::json::parse(healthJSON.out, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << healthJSON.out;
  EXPECT_EQ(parsed.value("healthy", true), false);
  std::vector<std::string> kinds;
  for (const auto& p : parsed["problems"]) kinds.push_back(p.value("kind", ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"device", "failed", "behind"})) << healthJSON.out;

  // The device comes back with its old record ("succeeded") and the agent
  // restarts; its start-up run takes a new file that the device never
  // answers, so the last finished run is still the failed one: the agent's
  // own outcome, kept across the restart, is newer than the device's.
  WriteTree(folder_, {{"b.txt", "beta"}});
  ASSERT_TRUE(StartSim({"--stall-uploads-matching", "b\\.txt$"}, ports));
  ASSERT_TRUE(WaitForDevice(true, Scaled(30s)));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_TRUE(agent_->WaitForExit(Scaled(20s)));
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "b.txt stalled until shutdown", Scaled(30s)));
  refreshed = Context::Background().WithTimeout(Scaled(30s));
  while (!Record().contains("backup_folder_count") && refreshed.SleepFor(100ms)) {
  }
  record = Record();
  EXPECT_EQ(record.value("last_backup_succeeded", true), false) << record.dump();
  EXPECT_TRUE(record.contains("behind_since")) << record.dump();
  EXPECT_EQ(Cli({"backups", "health"}).exitCode, 1);
}

}  // namespace
}  // namespace halvo::e2e
