// The upload limit through the real agent: set at start by the environment,
// in force for a run (its listed speed and the current rate follow it),
// lifted mid-run with the CLI, and kept across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

constexpr const char* kDest = "Backups";
constexpr double kLimit = 1024 * 1024;

class UploadLimitTest : public E2ETest {
 protected:
  nlohmann::json LimitShown() {
    auto shown = Cli({"limit", "show", "-o", "json"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    try {
      return nlohmann::json::parse(shown.out);
    } catch (const std::exception&) {
      return nlohmann::json();
    }
  }
};

TEST_F(UploadLimitTest, ARunKeepsToTheLimitUntilItIsLiftedAndTheLimitIsKept) {
  // 6 MiB at 1 MiB/s: six seconds unless the limit goes.
  const std::string folder = dir_.Join("media");
  WriteTree(folder, {{"big.bin", Bytes(6 * 1024 * 1024, 1)}});
  ASSERT_TRUE(StartSim());
  agentEnv_["HALVO_CLIENT_BACKUP_UPLOAD_LIMIT"] = "1M";
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(LimitShown()["in_force"], "1M");
  ASSERT_EQ(Cli({"backups", "start", "-d", folder, "-b", kDest}).exitCode, 0);

  // After two seconds of the transfer, the run's speed and the agent's
  // current rate are the limit's, within a quarter.
  std::optional<double> speed, currentRate;
  Context wait = Context::Background().WithTimeout(Scaled(60s));
  std::optional<std::chrono::steady_clock::time_point> transferSeen;
  do {
    auto listed = Cli({"backups", "list", "-o", "json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    auto records = nlohmann::json::parse(listed.out);
    ASSERT_EQ(records.size(), 1u);
    const auto& session = records[0].value("session", nlohmann::json::object());
    if (session.value("stage", "") != "transfer") continue;
    if (!transferSeen) transferSeen = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - *transferSeen < 2s) continue;
    speed = session.value("speed", 0.0);
    currentRate = LimitShown().value("current_rate", 0.0);
    break;
  } while (wait.SleepFor(100ms));
  ASSERT_TRUE(speed) << "never listed two seconds of the transfer";
  EXPECT_NEAR(*speed, kLimit, kLimit / 4);
  EXPECT_NEAR(*currentRate, kLimit, kLimit / 4);

  // Lifted, the rest goes at once: the run ends well before its six seconds.
  const auto lifted = std::chrono::steady_clock::now();
  auto off = Cli({"limit", "off"});
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(off.out.substr(0, off.out.find('\n')), "Upload limit: off");
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s)));
  EXPECT_LT(std::chrono::steady_clock::now() - lifted, Scaled(3s));
  EXPECT_TRUE(SameFiles(folder, kDest));

  // A limit set through the API outlives a restart without the variable.
  ASSERT_EQ(Cli({"limit", "set", "08:00,2M 18:00,512k"}).exitCode, 0);
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->WaitForExit(Scaled(20s)), 0);
  agentEnv_.erase("HALVO_CLIENT_BACKUP_UPLOAD_LIMIT");
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(LimitShown()["limit"], "08:00,2M 18:00,512k");
}

}  // namespace
}  // namespace halvo::e2e
