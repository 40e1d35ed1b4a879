// A device that lies: its device-info service answers with gzip bombs,
// answers that never end, huge bodies and hashes; its server checks name
// transfer ports that are no ports, or answer far more than the folder's
// inventory can call for. The agent refuses each answer with a short line,
// stays small, and starts or runs normally once the device tells the truth.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "faults_fixture.h"
#include "gateway_proxy.h"
#include "hostile_device.h"

namespace halvo::faults {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLongestLine = 4096;

size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

class HostileDeviceTest : public FaultsTest {
 protected:
  size_t LogBytes() const {
    size_t total = 0;
    for (const auto& entry : fs::directory_iterator(logDir_)) total += fs::file_size(entry.path());
    return total;
  }
};

TEST_F(HostileDeviceTest, DeviceInfoBombsAndHugeHashesAreRefusedWithShortLines) {
  ASSERT_TRUE(StartSim());
  const std::string hash = DeviceHash();
  // 256 MiB of an unterminated text, in a quarter of a megabyte of gzip.
  const size_t kBombBytes = size_t{256} << 20;
  const RawAnswer bomb = GzipAnswer(R"({"hash":")" + std::string(kBombBytes, 'a'));
  ASSERT_LT(bomb.bytes.size(), 512u << 10);
  const std::string hugeHash = R"({"hash":")" + std::string(5 << 20, 'h') + R"("})";
  const std::string longHash = R"({"hash":")" + std::string(300, 'h') + R"("})";
  HostileDevice device([&](int n) -> RawAnswer {
    switch (n) {
      case 0: return bomb;
      case 1: return EndlessAnswer();
      case 2: return Answer(200, "application/json", hugeHash);
      case 3: return Answer(200, "application/json", longHash);
      case 4: return Answer(503, "text/plain", std::string(900000, 'b'));
      case 5: return bomb;
      default: return Answer(200, "application/json", R"({"hash":")" + hash + R"("})");
    }
  });
  // Only a truthful answer lets the agent start its services and listen.
  ASSERT_TRUE(StartAgent({}, SimPorts{device.Port(), simPorts_.gateway, simPorts_.webdav}))
      << agent_->Transcript(20).substr(0, 8192);
  ASSERT_TRUE(AgentServes());
  EXPECT_GE(device.Requests(), 7);

  const std::string tooLarge = "answer body larger than 1048576 bytes";
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, tooLarge), 4u) << "the bombs, the endless answer, the huge hash";
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "Could not get device info: invalid response"), 1u)
      << "the hash longer than 256 bytes";
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, std::string(512, 'b') + "\xE2\x80\xA6 (900000 bytes) (503 X)"), 1u);

  const std::string output = AgentOutput();
  const long peakKiB = PeakResidentKiB(agent_->Pid());
  const size_t logBytes = LogBytes();
  std::cout << "agent peak RSS " << peakKiB << " KiB, log folder " << logBytes << " bytes, longest line "
            << LongestLine(output) << " bytes\n";
  RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
  RecordProperty("log_bytes", static_cast<int>(logBytes));
  EXPECT_LE(LongestLine(output), kLongestLine);
  EXPECT_LT(logBytes, 64u << 10);
  EXPECT_GT(peakKiB, 0);
  // Below one decoded bomb, whatever the build (sanitizers add their own).
  EXPECT_LT(static_cast<size_t>(peakKiB), kBombBytes / 1024) << "the agent held a bomb's worth of answer";
}

// The server check's answer names the port the upload URL is made with: only
// a port is one, and whatever else the device sends never reaches a URL.
TEST_F(HostileDeviceTest, TransferPortsThatAreNoPortsFailTheRunBeforeAnyUpload) {
  const std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"a.txt", "alpha\n"}, {"b/c.txt", "gamma\n"}});
  ASSERT_TRUE(StartSim());
  GatewayProxy proxy(simPorts_.gateway);
  const int webdav = simPorts_.webdav;
  const std::string dav = std::to_string(webdav);
  struct Case {
    const char* name;
    nlohmann::json port;
    std::string quoted;  // in the refusal
  };
  const std::vector<Case> kCases = {
      {"another service through a user part", "1@[::1]:" + dav, "\"1@[::1]:" + dav + "\""},
      {"a query", dav + "?x=1", "\"" + dav + "?x=1\""},
      {"a path", dav + "/../x", "\"" + dav + "/../x\""},
      {"zero", "0", "\"0\""},
      {"past the range", 65536 + webdav, "\"" + std::to_string(65536 + webdav) + "\""},
      {"a fraction", 80.5, "\"80.5\""},
      {"a huge text", std::string(1 << 20, '7'), "\"" + std::string(512, '7') + "\xE2\x80\xA6\" (1048576 bytes)"},
  };
  std::mutex mu;
  nlohmann::json port;
  proxy.RewriteServerChecks([&](const std::string& body) {
    auto j = nlohmann::json::parse(body);
    std::lock_guard lock(mu);
    if (j.contains("data")) j["data"]["transfer_port"] = port;
    return j.dump();
  });
  ASSERT_TRUE(StartAgent({}, SimPorts{simPorts_.info, proxy.Port(), simPorts_.webdav}));
  size_t runs = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      port = c.port;
    }
    ASSERT_EQ(StartBackup(folder).status, 200);
    auto end = WaitForEnd(folder, ++runs);
    ASSERT_TRUE(end);
    EXPECT_EQ(ErrorMessages(Property(*end, "cid")),
              std::vector<std::string>{"invalid transfer port " + c.quoted + " from the device"});
    EXPECT_EQ(sim_->Count(ChildProcess::kErr, "webdav PUT"), 0u) << "an upload went out";
  }
  EXPECT_LE(LongestLine(AgentOutput()), kLongestLine);

  // The port as a JSON number is a port too.
  {
    std::lock_guard lock(mu);
    port = webdav;
  }
  ASSERT_EQ(StartBackup(folder).status, 200);
  auto end = WaitForEnd(folder, ++runs);
  ASSERT_TRUE(end);
  EXPECT_EQ(ErrorMessages(Property(*end, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(SameFiles(folder, kDest));
}

// For a folder of two files the server check takes about a record's worth of
// answer, not the quarter gigabyte a big folder may need.
TEST_F(HostileDeviceTest, ServerCheckAnswerFarBeyondTheInventoryFailsTheRun) {
  const std::string folder = dir_.Join("docs");
  WriteTree(folder, {{"a.txt", "alpha\n"}, {"b/c.txt", "gamma\n"}});
  ASSERT_TRUE(StartSim());
  GatewayProxy proxy(simPorts_.gateway);
  proxy.RewriteServerChecks([](const std::string& body) {
    auto j = nlohmann::json::parse(body);
    if (j.contains("data")) j["data"]["transfer_type"] = std::string(24 << 20, 't');
    return j.dump();
  });
  ASSERT_TRUE(StartAgent({}, SimPorts{simPorts_.info, proxy.Port(), simPorts_.webdav}));
  ASSERT_EQ(StartBackup(folder).status, 200);
  auto end = WaitForEnd(folder, 1);
  ASSERT_TRUE(end);
  auto messages = ErrorMessages(Property(*end, "cid"));
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages).substr(0, 4096);
  EXPECT_EQ(messages[0].rfind("failed to run backup for folder " + folder + " at server side: Post \"", 0), 0u)
      << messages[0];
  EXPECT_NE(messages[0].find("\": answer body larger than "), std::string::npos) << messages[0];
  EXPECT_EQ(sim_->Count(ChildProcess::kErr, "webdav PUT"), 0u);
  EXPECT_LE(LongestLine(AgentOutput()), kLongestLine);
  EXPECT_TRUE(AgentServes());
}

}  // namespace
}  // namespace halvo::faults
