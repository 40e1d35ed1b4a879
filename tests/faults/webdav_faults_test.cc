// The device's WebDAV endpoint failing some uploads: answering 500 or 507,
// or closing the connection in the middle of the body, every time or only
// once per file. Transient failures are tried again and pass when the fault
// does; lasting ones are reported per file and for the run, the other files
// arrive, the agent goes on, and once the fault is gone the next run sends
// the rest. A stalled upload ends at once when the run is stopped or paused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "faults_fixture.h"

namespace halvo::faults {
namespace {

// Two of the five files are hit: `bad.bin` and `sub/bad2.txt`.
constexpr const char* kBadFiles = "bad[^/]*$";

std::map<std::string, std::string> Folder() {
  return {{"ok.txt", "fine\n"},
          {"ok.bin", Bytes(256 * 1024, 1)},
          {"sub/ok2.txt", "also fine\n"},
          {"bad.bin", Bytes(512 * 1024, 2)},
          {"sub/bad2.txt", "unlucky\n"}};
}

struct Fault {
  const char* name;
  std::vector<std::string> simArgs;
  // PUTs the device sees of each hit file: the agent's attempts, and for a
  // connection that dies before an answer, possibly libcurl's own resend of
  // a request that died on a reused connection.
  int minPuts;
  int maxPuts;
  std::string wantError;   // after "PUT <url>: "; "" when the cause is the transfer's own text; none when passing
  bool passes;             // the retry gets through
};

std::string FaultName(const ::testing::TestParamInfo<Fault>& info) { return info.param.name; }

class WebdavFaultsTest : public FaultsTest, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("work");
    WriteTree(folder_, Folder());
    // The device has the folders from an earlier backup, so that a refusal
    // is the fault's, not a missing folder's (which the agent would create).
    std::filesystem::create_directories(StoredFolder(folder_, kDest) + "/sub");
  }

  std::string URL(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(simPorts_.webdav) + "/" + kDest + "/" + kClientID + folder_ + "/" + rel;
  }

  // The simulator's answered or abandoned PUTs of `rel`.
  size_t Puts(const std::string& rel) const {
    size_t n = 0;
    const std::string target = "webdav PUT /" + std::string(kDest) + "/" + kClientID + folder_ + "/" + rel + " ";
    for (const auto& l : sim_->Lines(ChildProcess::kErr)) {
      // A dropped upload is logged twice: as dropped, then as abandoned.
      n += l.text.find(target) != std::string::npos && l.text.find(" dropped mid-body") == std::string::npos;
    }
    return n;
  }

  std::string folder_;
};

TEST_P(WebdavFaultsTest, HitFilesAreRetriedOrReportedTheOthersArriveAndTheNextRunSendsTheRest) {
  const Fault& fault = GetParam();
  ASSERT_TRUE(StartSim(fault.simArgs));
  const SimPorts ports = simPorts_;
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end) << "the run never ended";
  const std::string cid = Property(*end, "cid");
  EXPECT_EQ(Property(*end, "in_progress"), "false");

  for (const char* rel : {"bad.bin", "sub/bad2.txt"}) {
    SCOPED_TRACE(rel);
    EXPECT_GE(Puts(rel), static_cast<size_t>(fault.minPuts));
    EXPECT_LE(Puts(rel), static_cast<size_t>(fault.maxPuts));
  }
  for (const char* rel : {"ok.txt", "ok.bin", "sub/ok2.txt"}) EXPECT_EQ(Puts(rel), 1u) << rel;
  EXPECT_TRUE(AgentServes());

  if (fault.passes) {
    EXPECT_EQ(ErrorMessages(cid), std::vector<std::string>{});
    EXPECT_EQ(Property(*end, "remaining_count"), "0");
    EXPECT_TRUE(SameFiles(folder_, kDest));
    return;
  }

  // One error event per hit file, and the run's own, which lists both.
  std::vector<std::string> messages = ErrorMessages(cid);
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  auto runError = std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m.find('\n') != std::string::npos; });
  ASSERT_NE(runError, messages.end()) << ::testing::PrintToString(messages);
  std::set<std::string> perFile;
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (it != runError) perFile.insert(*it);
  }
  std::set<std::string> failures;
  for (const char* rel : {"bad.bin", "sub/bad2.txt"}) {
    const std::string prefix = "failed to sync file " + std::string(rel) + " to device: PUT " + URL(rel) + ": ";
    auto it = std::find_if(perFile.begin(), perFile.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    ASSERT_NE(it, perFile.end()) << prefix << "\n" << ::testing::PrintToString(messages);
    if (!fault.wantError.empty()) {
      EXPECT_EQ(it->substr(prefix.size()), fault.wantError);
    }
    EXPECT_GT(it->size(), prefix.size()) << "no cause given";
    failures.insert(it->substr(std::string("failed to sync file ").size() + std::strlen(rel) + std::string(" to device: ").size()));
    EXPECT_EQ(agent_->Count(ChildProcess::kErr, "ERROR: " + *it), 1u) << "each failure is logged";
  }
  std::set<std::string> combined;
  std::istringstream lines(*runError);
  for (std::string line; std::getline(lines, line);) combined.insert(line);
  EXPECT_EQ(combined, failures) << "the run's error lists every failed upload";
  EXPECT_EQ(Property(*end, "remaining_count"), "2");
  auto stored = ReadTree(StoredFolder(folder_, kDest));
  EXPECT_EQ(stored.count("bad.bin") + stored.count("sub/bad2.txt"), 0u) << "a refused upload left a file";
  EXPECT_EQ(stored.size(), 3u);

  // The device recovers; the next run sends exactly the two that failed.
  ASSERT_EQ(StopSim(), 0);
  ASSERT_TRUE(StartSim({}, ports));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto next = WaitForEnd(folder_, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(ErrorMessages(Property(*next, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(SameFiles(folder_, kDest));
  EXPECT_EQ(Puts("bad.bin") + Puts("sub/bad2.txt"), 2u);
  EXPECT_EQ(Puts("ok.bin"), 0u) << "a stored file went again";
}

const Fault kFaults[] = {
    // nginx also answers 500 to a PUT into a missing folder: the first
    // attempt, with folders the agent has not seen yet, makes sure of them
    // and puts once more; later attempts know them and put once.
    {"Status500IsRetriedThenReported", {"--fail-uploads-matching", std::string(kBadFiles) + ":500"}, 4, 4,
     "500 Internal Server Error", false},
    {"Status507IsReportedAtOnce", {"--fail-uploads-matching", std::string(kBadFiles) + ":507"}, 1, 1,
     "507 Insufficient Storage", false},
    {"ConnectionClosedMidBodyIsRetriedThenReported", {"--drop-uploads-matching", kBadFiles}, 3, 6, "", false},
    {"Status503OnceIsRetriedIntoSuccess",
     {"--fail-uploads-matching", std::string(kBadFiles) + ":503", "--faults-per-path", "1"}, 2, 2, "", true},
    {"ConnectionClosedOnceIsRetriedIntoSuccess", {"--drop-uploads-matching", kBadFiles, "--faults-per-path", "1"}, 2,
     2, "", true},
};
INSTANTIATE_TEST_SUITE_P(Faults, WebdavFaultsTest, ::testing::ValuesIn(kFaults), FaultName);

// A stalled upload holds its run in the transfer; stopping or pausing the
// folder must end the run at once, leave the agent serving, and the next run
// after the stall must complete the backup.
struct Cancel {
  const char* name;
  std::vector<std::string> cli;  // without "-d FOLDER"
  bool keepsFolder;
};

std::string CancelName(const ::testing::TestParamInfo<Cancel>& info) { return info.param.name; }

class StalledUploadTest : public FaultsTest, public ::testing::WithParamInterface<Cancel> {};

TEST_P(StalledUploadTest, CancelledRunEndsAtOnceAndTheNextRunCompletes) {
  const Cancel& cancel = GetParam();
  const std::string folder = dir_.Join("media");
  WriteTree(folder, {{"small.txt", "small"}, {"huge.iso", Bytes(2 * 1024 * 1024, 9)}});
  ASSERT_TRUE(StartSim({"--stall-uploads-matching", "huge\\.iso$"}));
  const SimPorts ports = simPorts_;
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "huge.iso stalled until shutdown", Scaled(30s)));
  ASSERT_TRUE(sim_->WaitForLine(ChildProcess::kErr, "/media/small.txt 201", Scaled(30s)));
  ASSERT_TRUE(WaitForEventCount(kBegin, 1, Scaled(10s)));
  const std::string cid = Property(Events(kBegin).at(0), "cid");

  std::vector<std::string> args = cancel.cli;
  args.insert(args.end(), {"-d", folder});
  auto r = Cli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The stall lasts until the device stops: only the cancel can end the run.
  auto end = WaitForEnd(folder, 1, Scaled(10s));
  ASSERT_TRUE(end) << "the cancelled run hangs";
  EXPECT_EQ(Property(*end, "cid"), cid);
  EXPECT_EQ(Property(*end, "in_progress"), "false");
  EXPECT_EQ(Property(*end, "remaining_count"), "1");
  auto messages = ErrorMessages(cid);
  EXPECT_TRUE(std::count(messages.begin(), messages.end(), "failed to sync file huge.iso to device: context canceled"))
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(AgentServes());
  YAML::Node entry = YAML::Load(ConfigText())["backup_settings"][DeviceHash()][folder];
  EXPECT_EQ(entry.IsMap(), cancel.keepsFolder) << ConfigText();
  if (cancel.keepsFolder) {
    EXPECT_TRUE(entry["paused"].as<bool>());
  }

  // The device restarts without the stall; resuming (or adding the folder
  // again) completes the backup.
  ASSERT_EQ(StopSim(), 0);
  ASSERT_TRUE(StartSim({}, ports));
  ASSERT_EQ(StartBackup(folder).status, 200);
  ASSERT_TRUE(WaitForEnd(folder, 2));
  EXPECT_TRUE(SameFiles(folder, kDest));
}

const Cancel kCancels[] = {
    {"StopThroughTheCli", {"backups", "stop"}, false},
    {"PauseThroughTheCli", {"backups", "pause"}, true},
};
INSTANTIATE_TEST_SUITE_P(Cancels, StalledUploadTest, ::testing::ValuesIn(kCancels), CancelName);

}  // namespace
}  // namespace halvo::faults
