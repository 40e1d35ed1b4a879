// The agent under a watch limit smaller than its folder: it says so once,
// still finds a change in a directory it cannot watch, and watches
// everything once the limit is raised. The limit is set in a user namespace
// of the agent's own, so the machine's stays as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDest = "Backups";
constexpr const char* kLimitFile = "/proc/sys/user/max_inotify_watches";

bool UserNamespacesWork() {
  std::string probe = std::string("unshare -Ur sh -c 'echo 200 > ") + kLimitFile + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

class WatchLimitTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (!UserNamespacesWork()) GTEST_SKIP() << "user namespaces with their own inotify limit are not available here";
    folder_ = dir_.Join("src");
    // 1 + 9 + 90 + 900 = 1,000 directories, breadth-first the deepest last.
    for (int i = 0; i < 9; ++i) {
      for (int j = 0; j < 10; ++j) {
        for (int k = 0; k < 10; ++k) {
          fs::create_directories(folder_ + "/" + std::to_string(i) + "/" + std::to_string(j) + "/" + std::to_string(k));
        }
      }
    }
    dir_.WriteFile("src/readme.txt", "a tree too big for the limit\n");
  }

  // Runs the agent with a limit of 200 watches, raised to 5,000 as soon as
  // the file `raise` exists. The raising shell is forked before the agent
  // replaces the launcher, so the agent keeps the launcher's process id.
  void LaunchUnderLimit() {
    raise_ = dir_.Join("raise");
    agentLauncher_ = {"/usr/bin/unshare", "-Ur", "/bin/sh", "-c",
                      std::string("echo 200 > ") + kLimitFile + " || exit 1\n" +
                          "(for i in $(seq 1200); do [ -e \"$RAISE\" ] && break; sleep 0.25; done; echo 5000 > " +
                          kLimitFile + ") &\n" + "exec \"$@\"",
                      "sh"};
    agentEnv_["RAISE"] = raise_;
  }

  std::string Err() const { return agent_->Transcript(); }

  std::string folder_;
  std::string raise_;
};

TEST_F(WatchLimitTest, OneLineAChangeDeepInAnUnwatchedDirectoryAndRecoveryWhenRaised) {
  LaunchUnderLimit();
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  auto start = Cli({"backups", "start", "-d", folder_, "-b", kDest});
  ASSERT_EQ(start.exitCode, 0) << start.err;
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 1, Scaled(60s))) << agent_->Transcript();

  // The agent's own 200 watches; fewer only if the machine's own limit, which
  // every user namespace of this user shares, is nearly used up by others.
  const std::string head = "Could not watch every directory of " + folder_ +
                           ": the system allows 200 watches (fs.inotify.max_user_watches); ";
  auto line = agent_->WaitForLine(ChildProcess::kErr, head, Scaled(15s));
  ASSERT_TRUE(line) << agent_->Transcript();
  std::smatch m;
  const std::regex kRest(
      R"((\d+) of 1000 directories are watched, changes in the others are found every 60 s\. To watch all: sysctl )"
      R"(fs\.inotify\.max_user_watches=2048$)");
  std::string rest = line->text.substr(line->text.find(head) + head.size());
  ASSERT_TRUE(std::regex_match(rest, m, kRest)) << line->text;
  const int watched = std::stoi(m[1]);
  EXPECT_LE(watched, 200);
  EXPECT_GT(watched, 100) << "the upper levels (100 directories) come first";

  // The deepest directory of the last branch is among the unwatched ones.
  auto changed = std::chrono::steady_clock::now();
  dir_.WriteFile("src/8/9/9/new.log", "written where no watch is\n");
  ASSERT_TRUE(WaitForEventCount("client:run_backup_begin", 1, Scaled(75s), [&](const nlohmann::json& e) {
    return Property(e, "triggered_by") == "client-side file change";
  })) << agent_->Transcript();
  auto found = std::chrono::steady_clock::now() - changed;
  EXPECT_LT(found, Scaled(75s)) << agent_->Transcript();
  ASSERT_TRUE(WaitForEventCount("client:run_backup_end", 2, Scaled(60s)));
  EXPECT_TRUE(SameFiles(folder_, kDest));
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "Could not watch every directory"), 1u) << Err();
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "Could not add path"), 0u) << Err();

  // Raised while the agent runs: the next refresh watches the rest and says
  // so once.
  std::ofstream(raise_).put('\n');
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "Every directory of " + folder_ + " is watched now (1000 directories)",
                                  Scaled(30s)))
      << agent_->Transcript();
  EXPECT_EQ(agent_->Count(ChildProcess::kOut, "Every directory of"), 1u);
  EXPECT_EQ(agent_->Count(ChildProcess::kOut, "Updated watch list: 0 paths removed, " + std::to_string(1000 - watched) + " paths added"), 1u);
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "Could not watch every directory"), 1u) << Err();
}

}  // namespace
}  // namespace halvo::e2e
