// The device going away in the middle of a transfer: the uploads under way
// and those still to come fail, the completion report and the events cannot
// be delivered, the agent says so in its log and goes on serving; once the
// device is back, the next run sends what is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include "faults_fixture.h"

namespace halvo::faults {
namespace {

class DeviceFaultsTest : public FaultsTest {
 protected:
  void SetUp() override {
    FaultsTest::SetUp();
    folder_ = dir_.Join("photos");
  }

  std::string folder_;
};

TEST_F(DeviceFaultsTest, DeviceGoneInTheMiddleOfATransferThenBackTheNextRunCompletes) {
  // Twelve files of 1 MiB through 1 MiB/s per upload, four at a time: the
  // transfer lasts three seconds, so the device can go while it runs.
  std::map<std::string, std::string> files{{"notes.txt", "small\n"}};
  for (unsigned i = 0; i < 12; ++i) files["roll/part" + std::to_string(i) + ".raw"] = Bytes(1024 * 1024, i);
  WriteTree(folder_, files);
  ASSERT_TRUE(StartSim({"--upload-rate", std::to_string(1024 * 1024)}));
  const SimPorts ports = simPorts_;
  ASSERT_TRUE(StartAgent());
  ASSERT_EQ(StartBackup(folder_).status, 200);

  // Once the first four have arrived, the next ones are on their way.
  ASSERT_TRUE(WaitForEventCount(kProgress, 1, Scaled(60s), [&](const nlohmann::json& e) {
    return Property(e, "stage") == "transfer" && std::stoi(Property(e, "remaining_count")) <= 9;
  }));
  const std::string cid = Property(FolderEvents(kBegin, folder_).at(0), "cid");
  const size_t errLines = agent_->Lines(ChildProcess::kErr).size();
  // As a device losing power: no goodbye on any connection.
  ASSERT_TRUE(sim_->Signal(SIGKILL));
  ASSERT_TRUE(sim_->WaitForExit(Scaled(10s)));

  // Every upload still to do fails, after its retries, with the connection
  // error; then the completion report and the events cannot go out.
  const std::string reportFailed = "ERROR: failed to send last backup succeeded message to server side: error when "
                                   "trying to update folder backup status for folder " + folder_ + " at server side: ";
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, reportFailed, Scaled(60s), errLines)) << "the run never ended";
  ASSERT_TRUE(agent_->WaitForLine(ChildProcess::kErr, "ERROR: failed to publish event client:run_backup_end: ",
                                  Scaled(20s), errLines));
  const size_t syncFailures = agent_->Count(ChildProcess::kErr, "ERROR: failed to sync file ");
  EXPECT_GE(syncFailures, 1u) << "no upload was under way or to come";
  EXPECT_LE(syncFailures, 9u) << "uploads that had arrived were reported as failed";
  EXPECT_EQ(agent_->Count(ChildProcess::kErr, "to device: PUT http://127.0.0.1:" + std::to_string(ports.webdav) + "/"),
            syncFailures)
      << "each failure names the upload's URL";
  EXPECT_TRUE(AgentServes());
  auto listing = Api("GET", "/backup");
  ASSERT_EQ(listing.json["data"].size(), 1u) << listing.body;
  EXPECT_EQ(listing.json["data"][0]["client_folder_path"], folder_);
  EXPECT_EQ(listing.json["data"][0].value("in_progress", true), false) << listing.body;

  // The device comes back where it was; the next run completes the backup.
  ASSERT_TRUE(StartSim({}, ports));
  ASSERT_EQ(StartBackup(folder_).status, 200);
  auto end = WaitForEnd(folder_, 1);
  ASSERT_TRUE(end) << "no run after the device came back";
  EXPECT_NE(Property(*end, "cid"), cid) << "the first run's end never reached the device";
  EXPECT_EQ(ErrorMessages(Property(*end, "cid")), std::vector<std::string>{});
  EXPECT_TRUE(AllStored(folder_));
  // What had arrived did not go again.
  EXPECT_LE(sim_->Count(ChildProcess::kErr, "webdav PUT /" + std::string(kDest)), syncFailures);
}

}  // namespace
}  // namespace halvo::faults
