// Local clients that try to hold the agent's API: connections that drip a
// head or a body a byte at a time, connections that only stay open, header
// floods, bodies sent without the key, and thousands of paused folders
// resumed at once. A legitimate call must still be answered promptly,
// memory must stay where it was, and the agent must still stop promptly. The latencies printed are the figures; the limits
// asserted are only generous liveness checks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "faults_fixture.h"
#include "hostile_crowd.h"
#include "raw_socket.h"
#include "lean_device.h"
#include "support/eventually.h"

namespace halvo::faults {
namespace {

using Clock = std::chrono::steady_clock;

// The connections the agent has accepted on `port`. The kernel lists a
// connection that still waits in the listen queue too, but with inode 0:
// it has no socket of the agent's yet.
int AcceptedConnections(int port) {
  int accepted = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty()) continue;
      const bool established = state == "01";
      if (established && std::stoi(local.substr(colon + 1), nullptr, 16) == port && inode != "0") accepted++;
    }
  }
  return accepted;
}

// Keeps `idle` connections open and `drippers` sending one byte every
// 0.5 s (half of them a head that never ends, half a body after a head
// with the key), opening new ones whenever the agent closes one.
// Idle connections, and as many that drip: heads that never end, and keyed
// bodies that never end.
std::vector<HostileCrowd::Member> Pressure(const std::string& key, int idle, int drippers) {
  std::vector<HostileCrowd::Member> members(static_cast<size_t>(idle), HostileCrowd::Member{"", false});
  for (int i = 0; i < drippers; ++i) {
    if (i % 2 == 0) {
      members.push_back({kDrippingHead, true});
    } else {
      members.push_back({"POST /backup HTTP/1.1\r\nHost: x\r\nAuthorization: " + key +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
                         true});
    }
  }
  return members;
}

class HostileClientTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    ASSERT_TRUE(StartSim());
    ASSERT_TRUE(StartAgent());
  }
};

TEST_F(HostileClientTest, DrippersAndIdleConnectionsDoNotStarveALegitimateCall) {
  HostileCrowd pressure(agentPort_, Pressure(APIKey(), 64, 64));
  ASSERT_TRUE(halvo::testing::Eventually([&] { return AcceptedConnections(agentPort_) >= 128; }));  // all in place
  std::vector<double> millis;
  for (int i = 0; i < 24; ++i) {  // across the agent's 5 s head limit, when drippers come back
    auto started = Clock::now();
    auto answer = Api("GET", "/backup");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    EXPECT_EQ(answer.status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::sort(millis.begin(), millis.end());
  std::cout << "legitimate GET /backup under 64 drippers + 64 idle: median " << millis[millis.size() / 2]
            << " ms, max " << millis.back() << " ms; " << pressure.Reopened() << " attacking connections reopened\n";
  EXPECT_LT(millis.back(), Scaled(std::chrono::seconds(5)).count());
  auto list = Cli({"backups", "list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
}

TEST_F(HostileClientTest, HeaderFloodsAreRefusedWithoutMemoryGrowth) {
  // One round first, so that what the refusals themselves allocate is in place.
  auto flood = [&](int connections, int fields) {
    std::vector<std::jthread> senders;
    std::atomic<int> refused{0};
    for (int c = 0; c < connections; ++c) {
      senders.emplace_back([&, c] {
        int fd = Connect(agentPort_);
        if (fd < 0) return;
        std::string head = "GET /backup HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < fields; ++i) head += "X-Flood-" + std::to_string(c) + "-" + std::to_string(i) + ": v\r\n";
        head += "\r\n";
        Send(fd, head);  // the agent may close before it all went
        std::string answer = ReadAll(fd, Scaled(std::chrono::seconds(10)));
        if (answer.starts_with("HTTP/1.1 431 ")) refused++;
        ::close(fd);
      });
    }
    senders.clear();
    return refused.load();
  };
  EXPECT_EQ(flood(2, 1000), 2);
  const long before = ResidentKiB(agent_->Pid());
  EXPECT_EQ(flood(8, 100000), 8);  // about 2.4 MB of header each
  // A single field that never ends is refused as well (400: the line is too long).
  int fd = Connect(agentPort_);
  ASSERT_GE(fd, 0);
  std::thread big([&] { Send(fd, "GET /backup HTTP/1.1\r\nX-Big: " + std::string(64 << 20, 'a')); });
  std::string answer = ReadAll(fd, Scaled(std::chrono::seconds(10)));
  ::shutdown(fd, SHUT_RDWR);
  big.join();
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
  const long after = ResidentKiB(agent_->Pid());
  std::cout << "header flood: agent RSS " << before << " KiB before, " << after << " KiB after\n";
  EXPECT_LT(after - before, 16 * 1024);
  EXPECT_TRUE(AgentServes());
}

TEST_F(HostileClientTest, ABodyWithoutTheKeyIsRefusedBeforeItIsSent) {
  const std::string config = ConfigText();
  for (const std::string auth : {"", "Authorization: wrong\r\n"}) {
    SCOPED_TRACE(auth);
    int fd = Connect(agentPort_);
    ASSERT_GE(fd, 0);
    // The head announces a body within the limit; none of it is ever sent.
    ASSERT_TRUE(Send(fd, "POST /backup HTTP/1.1\r\nHost: x\r\n" + auth +
                             "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n"));
    std::string answer = ReadAll(fd, Scaled(std::chrono::seconds(5)));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    std::string why = auth.empty() ? "missing" : "invalid";
    EXPECT_NE(answer.find(R"({"message":"security requirements failed: )" + why +
                          R"( API key in header \"Authorization\""})"),
              std::string::npos)
        << answer;
  }
  EXPECT_EQ(ConfigText(), config);
}

TEST_F(HostileClientTest, TheAgentStopsPromptlyUnderAttack) {
  HostileCrowd pressure(agentPort_, Pressure(APIKey(), 64, 64));
  ASSERT_TRUE(halvo::testing::Eventually([&] { return AcceptedConnections(agentPort_) >= 128; }));
  auto started = Clock::now();
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  auto status = agent_->WaitForExit(Scaled(std::chrono::seconds(20)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::cout << "agent stopped " << took.count() << " ms after SIGTERM under 64 drippers + 64 idle\n";
  EXPECT_LT(took, Scaled(std::chrono::seconds(5)));
}

// The agent's threads, descriptors and memory, sampled until stopped; the
// peaks are the figures.
class FigureSampler {
 public:
  explicit FigureSampler(pid_t pid) {
    thread_ = std::jthread([this, pid](std::stop_token stop) {
      while (!stop.stop_requested()) {
        threads_ = std::max(threads_.load(), ThreadCount(pid));
        fds_ = std::max(fds_.load(), OpenFdCount(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  long Threads() const { return threads_; }
  long Fds() const { return fds_; }

 private:
  std::atomic<long> threads_{0}, fds_{0};
  std::jthread thread_;
};

class ManyFoldersTest : public FaultsTest {
 protected:
  // HALVO_MANY_FOLDERS sets another count, for measuring by hand: each
  // resume saves config.yaml whole, so answering them all grows with the
  // square of the count (10,000 take minutes).
  static int FolderCount() {
    const char* n = std::getenv("HALVO_MANY_FOLDERS");
    return n ? std::atoi(n) : 2000;
  }

  // Folders of one small file each, configured paused before the agent
  // starts (adding them one request at a time would save config.yaml as
  // many times).
  std::vector<std::string> MakePausedFolders(int n) {
    std::vector<std::string> folders;
    std::string config = "backup_settings:\n    " + DeviceHash() + ":\n";
    for (int i = 0; i < n; ++i) {
      folders.push_back(dir_.Join("many/f" + std::to_string(i)));
      WriteTree(folders.back(), {{"a.txt", "file " + std::to_string(i)}});
      config += "        " + folders.back() + ":\n            backupfolderpath: " + kDest +
                "\n            lastcreatedtime: " + std::to_string(1000 + i) +
                "\n            paused: true\n            keephistorycopy: true\n";
    }
    std::ofstream(configDir_ + "/config.yaml") << config;
    return folders;
  }
};

TEST_F(ManyFoldersTest, ThousandsOfFoldersResumedAtOnceRunFourAtATime) {
  const int n = FolderCount();
  // The development device tells the agent who it is; the lean one takes
  // the runs.
  ASSERT_TRUE(StartSim());
  std::vector<std::string> folders = MakePausedFolders(n);
  LeanDevice device;
  ASSERT_TRUE(StartAgent({}, SimPorts{simPorts_.info, device.Port(), device.Port()}));
  const long threadsBefore = ThreadCount(agent_->Pid()), fdsBefore = OpenFdCount(agent_->Pid()),
             rssBefore = ResidentKiB(agent_->Pid());

  FigureSampler sampler(agent_->Pid());
  const auto started = Clock::now();
  constexpr int kClients = 32;
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::mutex failureMu;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < n; i += kClients) {
          auto answer = StartBackup(folders[i]);
          if (answer.status == 200 && answer.Message() == "backup has been added and started in the background.") {
            continue;
          }
          if (failed++ == 0) {
            std::lock_guard lock(failureMu);
            firstFailure = std::to_string(answer.status) + " " + answer.body;
          }
        }
      });
    }
  }
  const auto answered = Clock::now();
  EXPECT_EQ(failed.load(), 0) << "first: " << firstFailure;

  // Every folder is stored resumed.
  YAML::Node stored = YAML::Load(ConfigText())["backup_settings"][DeviceHash()];
  ASSERT_TRUE(stored.IsMap());
  EXPECT_EQ(stored.size(), static_cast<size_t>(n));
  size_t resumed = 0;
  for (const auto& folder : stored) resumed += !folder.second["paused"].as<bool>();
  EXPECT_EQ(resumed, static_cast<size_t>(n));

  // Every folder is backed up once, never more than four at a time. (No
  // listing meanwhile: it would mark the folders out of step with this
  // device, which keeps no records, and run them again.)
  const auto deadline = Clock::now() + Scaled(std::chrono::seconds(240));
  while (device.Completions() < static_cast<size_t>(n) && Clock::now() < deadline && !agent_->WaitForExit(0ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto finished = Clock::now();
  EXPECT_EQ(device.CompletedFolders(), static_cast<size_t>(n));
  EXPECT_EQ(device.Completions(), static_cast<size_t>(n));
  EXPECT_EQ(device.Uploads(), static_cast<size_t>(n));
  EXPECT_LE(device.MostRunsAtOnce(), 4u);
  EXPECT_GE(device.MostRunsAtOnce(), 2u);  // they do run side by side
  const long rssPeak = PeakResidentKiB(agent_->Pid());
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::cout << n << " folders resumed by " << kClients << " clients: answered in " << secs(answered - started)
            << " s, all backed up in " << secs(finished - started) << " s; runs at once at most "
            << device.MostRunsAtOnce() << "; agent threads " << threadsBefore << " before, peak " << sampler.Threads()
            << "; fds " << fdsBefore << " before, peak " << sampler.Fds() << "; RSS " << rssBefore / 1024
            << " MiB before, peak " << rssPeak / 1024 << " MiB\n";
  EXPECT_LT(sampler.Threads(), threadsBefore + 150);
  EXPECT_LT(sampler.Fds(), fdsBefore + 200);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory in quarantine, so only a plain build's
  // memory tells what the runs hold.
  EXPECT_LT(rssPeak, rssBefore + 256 * 1024);
#endif

  // The last runs end just after their completion reports.
  ApiAnswer listing;
  auto running = [&] {
    listing = Api("GET", "/backup");
    size_t inProgress = 0;
    for (const auto& record : listing.json["data"]) inProgress += record.value("in_progress", true);
    return inProgress;
  };
  EXPECT_TRUE(halvo::testing::Eventually([&] { return running() == 0; }, Scaled(std::chrono::seconds(10))));
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.json["data"].size(), static_cast<size_t>(n));
  EXPECT_EQ(AgentOutput().find("error starting backup"), std::string::npos);
}

}  // namespace
}  // namespace halvo::faults
