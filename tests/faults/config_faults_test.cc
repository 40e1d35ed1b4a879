// The configuration folder refusing writes: made read-only, or full (a file
// size limit on the agent, so that writes past it fail as on a full disk).
// A change that cannot be saved is answered 500 with the cause and kept in
// memory; the file keeps its last complete content, never a part of a new
// one; the next save that works writes memory whole. An agent killed in the
// middle of a burst of saves leaves a file that loads.
#include <gtest/gtest.h>
#include <signal.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "faults_fixture.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;

enum class Refusal { kReadOnly, kFull };

std::string RefusalName(const ::testing::TestParamInfo<Refusal>& info) {
  return info.param == Refusal::kReadOnly ? "ReadOnlyFolder" : "FullDisk";
}

class ConfigFaultsTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    // A read-only folder must stop the agent as it stops any user.
    agentLauncher_ = UnprivilegedLauncher();
  }

  // The folders configured for the device in the file: path -> paused.
  std::map<std::string, bool> FileFolders() const {
    std::map<std::string, bool> out;
    YAML::Node table = YAML::Load(ConfigText())["backup_settings"][DeviceHash()];
    for (const auto& entry : table) out[entry.first.as<std::string>()] = entry.second["paused"].as<bool>();
    return out;
  }
  // The same as the agent lists them.
  std::map<std::string, bool> ListedFolders() {
    std::map<std::string, bool> out;
    auto listing = Api("GET", "/backup");
    EXPECT_EQ(listing.status, 200) << listing.body;
    for (const auto& b : listing.json["data"]) out[b["client_folder_path"]] = b.value("paused", false);
    return out;
  }
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(configDir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("config.yaml.")) out.push_back(name);
    }
    return out;
  }
};

class RefusedSaveTest : public ConfigFaultsTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  void Refuse() {
    if (GetParam() == Refusal::kReadOnly) {
      fs::permissions(configDir_, fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      ASSERT_TRUE(SetFileSizeLimit(agent_->Pid(), 100)) << std::strerror(errno);
    }
  }
  void Allow() {
    if (GetParam() == Refusal::kReadOnly) {
      fs::permissions(configDir_, fs::perms::owner_all);
    } else {
      ASSERT_TRUE(SetFileSizeLimit(agent_->Pid(), std::nullopt)) << std::strerror(errno);
    }
  }
  ::testing::AssertionResult SaysWhy(const ApiAnswer& a) const {
    const std::string m = a.Message();
    bool ok = GetParam() == Refusal::kReadOnly
                  ? m == "create temporary file for " + configDir_ + "/config.yaml: Permission denied"
                  : m.starts_with("write " + configDir_ + "/config.yaml.tmp-") && m.ends_with(": File too large");
    if (a.status == 500 && ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a.status << " " << a.body;
  }
};

TEST_P(RefusedSaveTest, ChangeIsAnswered500KeptInMemoryAndSavedWholeByTheNextSave) {
  const std::string a = dir_.Join("a"), b = dir_.Join("b");
  WriteTree(a, {{"a.txt", "a"}});
  WriteTree(b, {{"b.txt", "b"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(a).status, 200);
  ASSERT_TRUE(WaitForEnd(a, 1));
  const std::string saved = ConfigText();

  ASSERT_NO_FATAL_FAILURE(Refuse());
  // Adding b and removing a cannot be saved; each is answered with the cause.
  EXPECT_TRUE(SaysWhy(StartBackup(b)));
  EXPECT_TRUE(SaysWhy(StopBackup(a)));
  EXPECT_EQ(ConfigText(), saved) << "the file changed";
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_TRUE(AgentServes());
  // Memory holds both changes, as it does after any failed save.
  EXPECT_EQ(ListedFolders(), (std::map<std::string, bool>{{b, false}}));

  ASSERT_NO_FATAL_FAILURE(Allow());
  // The next save that works writes memory whole: b paused, a gone.
  auto paused = StartBackup(b, true);
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.Message(), "backup has been added, but paused.");
  EXPECT_EQ(FileFolders(), (std::map<std::string, bool>{{b, true}})) << ConfigText();
  EXPECT_EQ(FileFolders(), ListedFolders());
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  EXPECT_EQ(FolderEvents(kBegin, b).size(), 0u) << "a refused start ran";

  // And a restart loads exactly that.
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_EQ(agent_->WaitForExit(Scaled(30s)), 0);
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(ListedFolders(), (std::map<std::string, bool>{{b, true}}));
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedSaveTest, ::testing::Values(Refusal::kReadOnly, Refusal::kFull), RefusalName);

// Eight clients start and pause their folders as fast as the agent answers
// while the agent is killed, three times at different moments.
TEST_F(ConfigFaultsTest, KilledDuringABurstOfSavesLeavesAFileThatLoads) {
  constexpr int kClients = 8;
  std::vector<std::string> folders;
  for (int i = 0; i < kClients; ++i) {
    folders.push_back(dir_.Join("burst/f" + std::to_string(i)));
    WriteTree(folders.back(), {{"x.txt", "x"}});
  }
  const std::set<std::string> dests = {"D0", "D1", "D2"};
  ASSERT_TRUE(StartSim());
  size_t leftovers = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartAgent());
    std::atomic<int> answered{0};
    std::vector<std::atomic<int>> answeredBy(kClients);
    std::atomic<bool> killed{false};
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !killed && i < 10000; ++i) {
          auto r = StartBackup(folders[c], i % 2 == 1, "D" + std::to_string(i % 3));
          if (r.status == 0) return;  // the agent is gone
          EXPECT_EQ(r.status, 200) << r.body;
          ++answered;
          ++answeredBy[c];
        }
      });
    }
    Context wait = Context::Background().WithTimeout(Scaled(30s));
    // Every folder saved at least once, and the burst well under way.
    auto underWay = [&] {
      return answered >= 60 * round && std::all_of(answeredBy.begin(), answeredBy.end(), [](const auto& n) { return n > 0; });
    };
    while (!underWay() && wait.SleepFor(1ms)) {
    }
    ASSERT_TRUE(underWay()) << answered << " answers";
    ASSERT_TRUE(agent_->Signal(SIGKILL));
    killed = true;
    ASSERT_TRUE(agent_->WaitForExit(Scaled(10s)));
    clients.clear();

    YAML::Node config;
    ASSERT_NO_THROW(config = YAML::Load(ConfigText())) << ConfigText();
    YAML::Node table = config["backup_settings"][DeviceHash()];
    ASSERT_TRUE(table.IsMap()) << ConfigText();
    EXPECT_EQ(table.size(), folders.size()) << ConfigText();
    for (const auto& entry : table) {
      const auto path = entry.first.as<std::string>();
      EXPECT_TRUE(std::count(folders.begin(), folders.end(), path)) << path;
      EXPECT_TRUE(dests.count(entry.second["backupfolderpath"].as<std::string>())) << ConfigText();
      EXPECT_GT(entry.second["lastcreatedtime"].as<int64_t>(), 0);
      EXPECT_NO_THROW(entry.second["paused"].as<bool>());
      EXPECT_TRUE(entry.second["keephistorycopy"].as<bool>());
    }
    leftovers += Temporaries().size();
  }
  // The file loads: the agent starts with it, lists what it holds, and
  // clears what the kills left.
  ASSERT_TRUE(StartAgent());
  EXPECT_EQ(ListedFolders(), FileFolders());
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
  std::cout << "temporary files left by the kills: " << leftovers << "\n";
}

}  // namespace
}  // namespace halvo::faults
