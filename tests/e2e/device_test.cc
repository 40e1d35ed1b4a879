// The agent's life beside the device: it identifies the device, registers
// its event types, beats every 5 seconds and stops cleanly; it waits for a
// device that is not there yet; it carries on after the device restarted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>

#include "e2e_fixture.h"
#include "support/eventually.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDest = "Backups";
constexpr const char* kBeat = "POST /v2/files/client/c1/heartbeat 200";

class DeviceTest : public E2ETest {
 protected:
  // Names of the event types the device has registered for the agent.
  std::vector<std::string> RegisteredEventTypes() const {
    httplib::Client gateway("127.0.0.1", simPorts_.gateway);
    auto got = gateway.Get("/v2/message_bus/event_type/halvo-client-backup");
    std::vector<std::string> names;
    if (!got || got->status != 200) return names;
    auto body = nlohmann::json::parse(got->body, nullptr, false);
    const auto& list = body.is_object() && body.contains("data") ? body["data"] : body;
    if (!list.is_array()) return names;
    for (const auto& t : list) names.push_back(t.value("name", ""));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DeviceTest, AgentIdentifiesTheDeviceRegistersBeatsEveryFiveSecondsAndStopsOnSigterm) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "INFO:  version: 0.0.1", Scaled(5s)));
  // The start-up log names the device by its hash.
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "the deviceID is not found at client side: " + DeviceHash(), Scaled(5s)));

  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "POST /v2/message_bus/event_type 200", Scaled(20s)));
  const std::vector<std::string> kTypes = {"client:run_backup_begin", "client:run_backup_end",
                                           "client:run_backup_error", "client:run_backup_progress"};
  EXPECT_EQ(RegisteredEventTypes(), kTypes);

  ASSERT_TRUE(sim_->WaitFor(
      ChildProcess::kErr,
      [](const auto& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.text.find(kBeat) != std::string::npos; }) >= 3;
      },
      Scaled(30s)));
  std::vector<std::chrono::steady_clock::time_point> beats;
  for (const auto& l : sim_->Lines(ChildProcess::kErr)) {
    if (l.text.find(kBeat) != std::string::npos) beats.push_back(l.at);
  }
  // A line reaches the test a little late on a busy machine, which shortens
  // the interval after it: each interval is checked loosely, their mean
  // closely.
  for (size_t i = 1; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(beats[i] - beats[i - 1], 4500ms);
    EXPECT_LE(beats[i] - beats[i - 1], 5000ms + Scaled(1s));
  }
  EXPECT_GE((beats.back() - beats.front()) / static_cast<int>(beats.size() - 1), 4900ms);

  ASSERT_TRUE(agent_->Signal(SIGTERM));
  auto status = agent_->WaitForExit(Scaled(15s));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(agent_->Count(ChildProcess::kOut, "INFO:  Shutting down halvo-client-backup..."), 1u);
  EXPECT_EQ(agent_->Count(ChildProcess::kOut, "INFO:  Module halvo-client-backup stopped"), 1u);
  // The watcher's tasks report their cancellation as errors; nothing else
  // went wrong.
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "ERROR: "), agent_->Count(ChildProcess::kErr, "ERROR: context canceled"))
      << "errors while all was well";

  // The log folder holds the same lines; the next start keeps them as the
  // previous generation.
  std::string outLog = testing::ReadFile(logDir_ + "/out.log");
  EXPECT_NE(outLog.find("INFO:  Module halvo-client-backup stopped\n"), std::string::npos) << outLog;
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(testing::ReadFile(logDir_ + "/out.log.1"), outLog);
  EXPECT_TRUE(fs::exists(logDir_ + "/err.log.1"));
}

// Two agents on one config folder would drop each other's folders: the
// second stops at once, names the first on standard error and touches
// nothing of it: the log files are the first one's still, and it goes on
// writing into them.
TEST_F(DeviceTest, ASecondAgentOnTheSameConfigFolderStopsAndNamesTheFirst) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const pid_t first = agent_->Pid();
  // A line reaches the console first, then the file.
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::ReadFile(logDir_ + "/out.log").find("Listening at ") != std::string::npos; }, Scaled(10s)));
  const std::string outLogBefore = testing::ReadFile(logDir_ + "/out.log");
  ASSERT_TRUE(StartAgent({}, std::nullopt, /*waitUntilListening=*/false));
  auto status = agent_->WaitForExit(Scaled(15s));
  ASSERT_TRUE(status) << agent_->Transcript();
  EXPECT_EQ(*status, 1);
  // Both streams end with the process; wait until they have.
  agent_->WaitFor(
      ChildProcess::kErr, [](const auto&) { return false; }, Scaled(5s));
  agent_->WaitFor(
      ChildProcess::kOut, [](const auto&) { return false; }, Scaled(5s));
  std::vector<std::string> err, out;
  for (const auto& l : agent_->Lines(ChildProcess::kErr)) err.push_back(l.text);
  for (const auto& l : agent_->Lines(ChildProcess::kOut)) out.push_back(l.text);
  ASSERT_EQ(err.size(), 1u) << agent_->Transcript();
  EXPECT_TRUE(err[0].ends_with(" FATAL: Could not lock config folder " + configDir_ +
                               ": another halvo-client-backup is running (pid " + std::to_string(first) + ")"))
      << err[0];
  EXPECT_EQ(out, std::vector<std::string>{}) << "the refused agent said more";
  EXPECT_FALSE(fs::exists(logDir_ + "/out.log.1")) << "the refused agent rotated the running one's log";
  EXPECT_FALSE(fs::exists(logDir_ + "/err.log.1"));

  // The first one goes on serving, and on logging into out.log.
  auto listed = Cli({"backups", "list"});
  ASSERT_TRUE(listed.exitCode);
  EXPECT_EQ(*listed.exitCode, 0);
  const std::string folder = dir_.Join("after-refusal");
  WriteTree(folder, {{"a.txt", "a"}});
  auto started = Cli({"backups", "start", "-d", folder, "-b", "Backups"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));
  const std::string outLog = testing::ReadFile(logDir_ + "/out.log");
  EXPECT_TRUE(outLog.starts_with(outLogBefore));
  EXPECT_NE(outLog.find("started backup for folder " + folder), std::string::npos) << outLog;
}

// The agent was set up before: a folder is configured for the device, and
// has changed since. Started while the device is away, it waits; once the
// device is there, its start-up run backs the folder up.
TEST_F(DeviceTest, AgentStartedBeforeTheDeviceWaitsThenIdentifiesIt) {
  const std::string hash = "5eed0fdeadbeef0123456789abcdef01";
  const std::string configured = dir_.Join("configured");
  WriteTree(configured, {{"kept.txt", "configured earlier, changed since"}});
  WriteTree(stateDir_, {{"device_hash", hash + "\n"}});
  WriteTree(configDir_, {{"config.yaml", "backup_settings:\n    " + hash + ":\n        " + configured +
                                             ":\n            backupfolderpath: Backups\n            lastcreatedtime: "
                                             "1700000000\n            paused: false\n            keephistorycopy: true\n"}});
  SimPorts ports{FreeLoopbackPort(), FreeLoopbackPort(), FreeLoopbackPort()};
  ASSERT_TRUE(StartAgent({}, ports, false));
  // Once a second, and the local API does not listen meanwhile.
  ASSERT_TRUE(agent_->WaitFor(
      ChildProcess::kErr,
      [](const auto& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                 return l.text.find("ERROR: Could not get device info: ") != std::string::npos;
               }) >= 3;
      },
      Scaled(20s)));
  EXPECT_EQ(agent_->Count(ChildProcess::kOut, "Listening at"), 0u);

  ASSERT_TRUE(StartSim({}, ports));
  auto listening = agent_->WaitForLine(ChildProcess::kOut, "Listening at ", Scaled(20s));
  ASSERT_TRUE(listening) << "the agent never took up the device";
  agentPort_ = std::stoi(listening->text.substr(listening->text.rfind(':') + 1));
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "client folder path: " + configured, 1s));
  auto ofFolder = [&](const std::string& folder) {
    return [&, folder](const nlohmann::json& e) { return Property(e, "client_folder_path") == folder; };
  };
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s), ofFolder(configured)));
  EXPECT_EQ(Property(Events("client:run_backup_begin").at(0), "triggered_by"), "startup");
  EXPECT_TRUE(SameFiles(configured, kDest));

  std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"letter.txt", "Dear device,"}});
  auto start = Cli({"backups", "start", "-d", folder, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s), ofFolder(folder)));
  EXPECT_TRUE(SameFiles(folder, kDest));
}

TEST_F(DeviceTest, DeviceRestartedWhileTheAgentIdlesIsTakenUpAgain) {
  std::string folder = dir_.Join("projects");
  WriteTree(folder, {{"plan.md", "v1"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(Cli({"backups", "start", "-d", folder, "-b", kDest}).exitCode, 0);
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Updated watch list: 0 paths removed", Scaled(20s)));

  SimPorts ports = simPorts_;
  ASSERT_EQ(StopSim(), 0);
  const size_t errLines = agent_->Lines(ChildProcess::kErr).size();
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "Could not post heartbeat: ", Scaled(20s), errLines));
  // The listing answers from what the agent knows while the device is away.
  auto listing = List();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing[0]["Original Folder"].starts_with(folder + " ")) << listing[0]["Original Folder"];

  ASSERT_TRUE(StartSim({}, ports));
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, kBeat, Scaled(20s))) << "the heartbeat did not come back";
  // And a change is backed up to the restarted device by itself.
  WriteTree(folder, {{"plan.md", "v2"}});
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s), [&](const nlohmann::json& e) {
    return Property(e, "triggered_by") == "client-side file change";
  }));
  EXPECT_TRUE(SameFiles(folder, kDest));
}

}  // namespace
}  // namespace halvo::e2e
