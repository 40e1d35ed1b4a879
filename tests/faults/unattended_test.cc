// The agent left alone: nothing it should back up is missed and every
// failure heals without a listing, a change or a request. A change right
// after start-up, a change in one of two folders whose names share a
// prefix, the device gone or refusing for a while, a file it refuses for
// good, a file rewritten while it is sent, a device-info service that
// never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "faults_fixture.h"
#include "support/eventually.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;
using halvo::testing::Eventually;
using halvo::testing::ReadFile;

// A listener that takes connections (the system completes them) and never
// reads or answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~BlackHole() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class UnattendedTest : public FaultsTest {
 protected:
  std::string Stored(const std::string& folder, const std::string& rel) const {
    return StoredFolder(folder, kDest) + "/" + rel;
  }
  // The device holds the file of the folder as it is now.
  bool HoldsAsItIs(const std::string& folder, const std::string& rel) const {
    std::error_code ec;
    return fs::exists(Stored(folder, rel), ec) && ReadFile(Stored(folder, rel)) == ReadFile(folder + "/" + rel);
  }
  std::vector<std::string> Reasons(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : FolderEvents(kBegin, folder)) out.push_back(Property(e, "triggered_by"));
    return out;
  }
};

// The start-up run ends, and the file changes at once: long before the
// periodic watch refresh. The change reaches the device by itself.
TEST_F(UnattendedTest, AChangeRightAfterTheStartUpRunReachesTheDevice) {
  const std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"notes.txt", "first\n"}, {"other.txt", "other\n"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEnd(folder, 1));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_TRUE(agent_->WaitForExit(Scaled(30s)));

  ASSERT_TRUE(StartAgent({}, std::nullopt, /*waitUntilListening=*/false));
  ASSERT_TRUE(WaitForEnd(folder, 2, Scaled(30s))) << "no start-up run";
  WriteTree(folder, {{"notes.txt", "changed right after the start-up run\n"}});
  EXPECT_TRUE(Eventually([&] { return HoldsAsItIs(folder, "notes.txt"); }, Scaled(40s)))
      << "the change never reached the device";
  EXPECT_EQ(Reasons(folder), (std::vector<std::string>{"<absent>", "startup", "client-side file change"}));
}

TEST_F(UnattendedTest, AChangeRunsTheFolderItIsInNotOneWhoseNameIsAPrefix) {
  const std::string tree = dir_.Join("x/tree");
  const std::string tree2 = dir_.Join("x/tree2");
  WriteTree(tree, {{"a.txt", "a\n"}});
  WriteTree(tree2, {{"b.txt", "b\n"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(tree).status, 200);
  ASSERT_EQ(StartBackup(tree2).status, 200);
  ASSERT_TRUE(WaitForEnd(tree, 1));
  ASSERT_TRUE(WaitForEnd(tree2, 1));
  WriteTree(tree2, {{"new.txt", "new in tree2\n"}});
  ASSERT_TRUE(WaitForEnd(tree2, 2, Scaled(40s))) << "tree2 was never run";
  EXPECT_TRUE(HoldsAsItIs(tree2, "new.txt"));
  EXPECT_EQ(Reasons(tree2).back(), "client-side file change");
  EXPECT_EQ(FolderEvents(kBegin, tree).size(), 1u) << "tree was run for a change in tree2";
}

// The device goes away in the middle of a transfer for longer than the first
// retry's delay, so that retry fails too. Once it is back, the heartbeat
// sees it and the folder is caught up at once, not on its next slot.
TEST_F(UnattendedTest, ADeviceGoneForAWhileIsCaughtUpSoonAfterItIsBack) {
  const std::string folder = dir_.Join("photos");
  std::map<std::string, std::string> files;
  for (unsigned i = 0; i < 24; ++i) files["roll/part" + std::to_string(i) + ".raw"] = Bytes(512 * 1024, i);
  WriteTree(folder, files);
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string(1024 * 1024)}));
  const SimPorts ports = simPorts_;
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEventCount(kProgress, 1, Scaled(60s), [&](const nlohmann::json& e) {
    return Property(e, "stage") == "transfer" && std::stoi(Property(e, "remaining_count")) <= 20;
  }));
  ASSERT_TRUE(sim_->Signal(SIGKILL));
  ASSERT_TRUE(sim_->WaitForExit(Scaled(10s)));
  // The run fails, and so does its first retry half a minute later.
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "failed (1 in a row); it is tried again in", Scaled(60s)));
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "failed (2 in a row); it is tried again in", Scaled(60s)));

  ASSERT_TRUE(StartSim({}, ports));
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(AllStored(folder)); }, Scaled(15s)))
      << AllStored(folder);
  std::cout << "caught up " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
            << " ms after the device was back\n";
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "the device answers again", Scaled(10s)));
  ASSERT_TRUE(WaitForEnd(folder, 1, Scaled(20s)));
  EXPECT_EQ(Reasons(folder).back(), "retry");
}

// The gateway answers 503 to everything for a while from the agent's start:
// the start-up run fails; once the gateway serves again the folder is
// caught up within seconds.
TEST_F(UnattendedTest, AGatewayRefusingForAWhileIsCaughtUpSoonAfterItServes) {
  const std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"a.txt", "a\n"}, {"b/c.txt", "c\n"}});
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEnd(folder, 1));
  ASSERT_TRUE(agent_->Signal(SIGTERM));
  ASSERT_TRUE(agent_->WaitForExit(Scaled(30s)));
  WriteTree(folder, {{"while-down.txt", "written while the agent was stopped\n"}});
  const SimPorts ports = simPorts_;
  ASSERT_TRUE(StopSim());

  constexpr int kRefuseSeconds = 40;
  ASSERT_TRUE(StartSim({"--refuse-for", std::to_string(kRefuseSeconds)}, ports));
  const auto refusing = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartAgent());
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kOut, "failed (1 in a row); it is tried again in", Scaled(60s)));
  EXPECT_FALSE(HoldsAsItIs(folder, "while-down.txt"));
  const auto serving = refusing + std::chrono::seconds(kRefuseSeconds);
  EXPECT_TRUE(Eventually([&] { return HoldsAsItIs(folder, "while-down.txt"); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(serving - std::chrono::steady_clock::now()) +
                             Scaled(15s)))
      << "not caught up within 15 s of the gateway serving again";
  EXPECT_TRUE(AllStored(folder));
}

// A file the device refuses for good (507) fails every run. Listings every
// 2 s, as the status page makes, do not start a run each: the folder is
// tried on its backoff only.
TEST_F(UnattendedTest, AFileRefusedForGoodIsTriedOnTheBackoffNotOnEveryListing) {
  const std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"big.bin", Bytes(2 << 20, 7)}, {"small.txt", "small\n"}});
  ASSERT_TRUE(StartSim({"--fail-uploads-matching", "big\\.bin:507"}));
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEnd(folder, 1));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 70s) {
    ASSERT_EQ(Api("GET", "/backup").status, 200);
    std::this_thread::sleep_for(2s);  // the page's polling rhythm, not a wait for an event
  }
  // The first run, and its retry after 30 s; the next is due after 90 s.
  const size_t refused = sim_->Count(ChildProcess::kErr, "big.bin 507") + sim_->Count(ChildProcess::kOut, "big.bin 507");
  EXPECT_EQ(FolderEvents(kBegin, folder).size(), 2u) << ::testing::PrintToString(Reasons(folder));
  EXPECT_EQ(refused, 2u) << "one refused upload a run";
  EXPECT_EQ(Reasons(folder).back(), "retry");
}

// A file rewritten in place while its slow upload goes on: the run fails it
// instead of reporting what the device holds as the hashed file, and the
// retry leaves the device with the file as it is.
TEST_F(UnattendedTest, AFileRewrittenWhileItIsSentIsFailedAndSentAgainByTheRetry) {
  const std::string folder = dir_.Join("docs");
  const size_t size = 6 << 20;
  WriteTree(folder, {{"video.bin", Bytes(size, 1)}});
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string(1 << 20)}));
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEventCount(kProgress, 1, Scaled(60s),
                                [&](const nlohmann::json& e) { return Property(e, "stage") == "transfer"; }));
  {
    std::fstream f(folder + "/video.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << Bytes(size, 2);
  }
  auto end = WaitForEnd(folder, 1);
  ASSERT_TRUE(end);
  const std::string changed = "failed to sync file video.bin to device: " + folder +
                              "/video.bin: changed while it was being sent; it is sent again in the next run";
  auto messages = ErrorMessages(Property(*end, "cid"));
  EXPECT_NE(std::find(messages.begin(), messages.end(), changed), messages.end())
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(Eventually([&] { return HoldsAsItIs(folder, "video.bin"); }, Scaled(150s)))
      << "the retry never sent the file as it is";
}

TEST_F(UnattendedTest, ADeviceInfoServiceThatNeverAnswersIsLoggedAndAskedAgain) {
  BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(StartAgent({}, SimPorts{hole.port(), simPorts_.gateway, simPorts_.webdav}, false));
  const std::string line = "Could not get device info: ";
  auto first = agent_->WaitForLine(ChildProcess::kErr, line, Scaled(20s));
  ASSERT_TRUE(first) << "the first try never ended";
  EXPECT_TRUE(agent_->WaitForLine(ChildProcess::kErr, line, Scaled(20s), agent_->Lines(ChildProcess::kErr).size()))
      << "the tries stopped";
}

}  // namespace
}  // namespace halvo::faults
