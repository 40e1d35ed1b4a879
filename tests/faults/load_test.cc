// The local API under load: many clients at once while backups run, and a
// thousand start, pause and stop requests in a row. Every request gets the
// answer it should, the agent stays up and its memory steady, and
// config.yaml holds exactly the configured state after every request.
#include <gtest/gtest.h>
#include <signal.h>

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "faults_fixture.h"

namespace halvo::faults {
namespace {

class LoadTest : public FaultsTest {};

// One kind of request of the mix, and the status it must get.
struct Request {
  const char* method;
  std::string target;
  std::string body;
  int wantStatus;
  bool withKey = true;
};

TEST_F(LoadTest, ConcurrentClientsDuringRunsAreServedAndMemoryStaysSteady) {
  // Two folders whose runs go on through the load: eight uploads of 2 MiB
  // at 256 KiB/s take eight seconds (longer in sanitizer builds, whose load
  // is slower too).
  std::vector<std::string> busy = {dir_.Join("busy0"), dir_.Join("busy1")};
  for (unsigned f = 0; f < busy.size(); ++f) {
    for (unsigned i = 0; i < 4; ++i) WriteTree(busy[f], {{"v" + std::to_string(i) + ".bin", Bytes(2 << 20, f * 4 + i)}});
  }
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string((256 << 10) / halvo::testing::TimeScale())}));
  ASSERT_TRUE(StartAgent());
  for (const auto& f : busy) ASSERT_EQ(StartBackup(f).status, 200);
  ASSERT_TRUE(WaitForEventCount(kProgress, 2, Scaled(30s),
                                [](const nlohmann::json& e) { return e["properties"].value("stage", "") == "transfer"; }));

  constexpr int kClients = 16;
  std::vector<std::string> quiet;
  for (int c = 0; c < kClients; ++c) {
    quiet.push_back(dir_.Join("quiet/q" + std::to_string(c)));
    WriteTree(quiet.back(), {{"q.txt", "q"}});
  }
  // What each client sends, round after round; statuses other than 200 are
  // refusals by design.
  auto mix = [&](int client, int round) {
    nlohmann::json busyStart{{"client_folder_path", busy[client % 2]}, {"backup_folder_path", kDest}};
    nlohmann::json toggle{{"client_folder_path", quiet[client]}, {"backup_folder_path", kDest}, {"paused", true}};
    nlohmann::json again = toggle;
    again["backup_folder_path"] = round % 2 ? "Other" : kDest;
    return std::vector<Request>{
        {"GET", "/backup", "", 200},
        {"GET", "/backup?full=false&pretty", "", 200},
        {"POST", "/backup", busyStart.dump(), 200},  // the run under way is left alone
        {"GET", "/backup", "", 200},
        {"POST", "/backup", again.dump(), 200},      // paused, so saved but not run
        {"PUT", "/device/auth", R"({"token":""})", 200},
        {"GET", "/backup?full=true", "", 200},
        {"GET", "/backup", "", 403, false},
        {"GET", "/nothing", "", 400},
        {"DELETE", "/backup", "", 400},              // no folder given
    };
  };
  std::atomic<long> served{0}, refusedByDesign{0}, failed{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  auto load = [&](int rounds) {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int round = 0; round < rounds; ++round) {
          for (const auto& r : mix(c, round)) {
            std::optional<std::vector<std::string>> noKey = std::vector<std::string>{};
            auto a = Api(r.method, r.target, r.body, r.withKey ? std::nullopt : noKey);
            ++served;
            if (a.status == r.wantStatus) {
              refusedByDesign += r.wantStatus != 200;
              continue;
            }
            ++failed;
            std::lock_guard lock(failuresMu);
            if (failures.size() < 10) failures.push_back(std::string(r.method) + " " + r.target + ": " + std::to_string(a.status) + " " + a.body);
          }
        }
      });
    }
  };

  load(3);  // warm-up: every server thread and allocator arena in use once
  const long warmUp = served, warmUpRefused = refusedByDesign;
  const long before = ResidentKiB(agent_->Pid());
  const auto started = std::chrono::steady_clock::now();
  load(25);
  const auto took = std::chrono::steady_clock::now() - started;
  const long after = ResidentKiB(agent_->Pid());

  EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(failures);
  EXPECT_TRUE(AgentServes());
  for (const auto& f : busy) EXPECT_EQ(FolderEvents(kEnd, f).size(), 0u) << "the load outlasted the run of " << f;
  EXPECT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory in quarantine; elsewhere the load leaves
  // the agent's memory where the warm-up put it, give or take.
  EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
#endif
  std::cout << "load: " << served - warmUp << " requests from " << kClients << " clients in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after " << warmUp
            << " to warm up; " << refusedByDesign - warmUpRefused << " refused by design, " << failed
            << " failed; agent RSS " << before << " KiB before, " << after << " KiB after\n";

  // Pausing ends the runs, and the agent is still fine.
  for (const auto& f : busy) ASSERT_EQ(StartBackup(f, true).status, 200);
  for (const auto& f : busy) EXPECT_TRUE(WaitForEnd(f, 1, Scaled(20s)));
  EXPECT_TRUE(AgentServes());
}

// Each request changes the configuration; after each, the file must hold
// exactly what the requests so far have made of it.
TEST_F(LoadTest, ThousandStartPauseStopRequestsInARowLeaveTheFileRightAfterEach) {
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(dir_.Join("seq/s" + std::to_string(i)));
    WriteTree(folders.back(), {{"s.txt", "s"}});
  }
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  const long before = ResidentKiB(agent_->Pid());

  struct Setting {
    std::string dest;
    bool paused;
  };
  std::map<std::string, Setting> want;
  for (int i = 0; i < 1000; ++i) {
    const std::string& folder = folders[i % 4];
    const int op = (i / 4) % 3;
    const std::string dest = (i / 12) % 2 ? "Other" : kDest;
    ApiAnswer a;
    if (op == 2) {
      a = StopBackup(folder);
      want.erase(folder);
    } else {
      a = StartBackup(folder, op == 1, dest);
      want[folder] = Setting{dest, op == 1};
    }
    ASSERT_EQ(a.status, 200) << "request " << i << ": " << a.body;

    YAML::Node config;
    ASSERT_NO_THROW(config = YAML::Load(ConfigText())) << "after request " << i << ":\n" << ConfigText();
    YAML::Node table = config["backup_settings"][DeviceHash()];
    ASSERT_TRUE(table.IsMap()) << "after request " << i << ":\n" << ConfigText();
    std::map<std::string, Setting> got;
    for (const auto& entry : table) {
      got[entry.first.as<std::string>()] =
          Setting{entry.second["backupfolderpath"].as<std::string>(), entry.second["paused"].as<bool>()};
    }
    ASSERT_EQ(got.size(), want.size()) << "after request " << i << ":\n" << ConfigText();
    for (const auto& [path, s] : want) {
      ASSERT_TRUE(got.count(path)) << "after request " << i << ": " << path << " missing\n" << ConfigText();
      ASSERT_EQ(got[path].dest, s.dest) << "after request " << i << ":\n" << ConfigText();
      ASSERT_EQ(got[path].paused, s.paused) << "after request " << i << ":\n" << ConfigText();
    }
  }
  EXPECT_TRUE(AgentServes());
  // A burst of runs leaves events queued for the device, each holding its
  // run's properties until sent, so memory is reported, not bounded, here.
  std::cout << "1000 requests in a row: agent RSS " << before << " KiB before, " << ResidentKiB(agent_->Pid())
            << " KiB after\n";
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  EXPECT_EQ(agent_->WaitForExit(Scaled(30s)), 0);
}

}  // namespace
}  // namespace halvo::faults
