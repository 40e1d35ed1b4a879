// The device-info service: a hash made once and kept, and the health paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sim_fixture.h"

namespace halvo::device_sim::testing {
namespace {

// Has no SetUp of its own: the tests start the simulator themselves, so that some can first plant
// a damaged file in `state_`.
class DeviceInfoTest : public SimTest {};

TEST_F(DeviceInfoTest, HashIsTheSameAtEveryStartAndDiffersBetweenDevices) {
  StartSim();
  auto first = Info("/");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_NE(first.contentType.find("json"), std::string::npos);
  std::string hash = first.body["hash"];
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{32}"))) << hash;
  EXPECT_EQ(first.body["port"], sim_->ports().gateway);

  Restart();
  // The restart uses the same state folder, which is where the hash is kept.
  EXPECT_EQ(Info("/").body["hash"], hash);

  // A second state folder makes a second device, running beside the first.
  TempDir otherState;
  auto other = Simulator::Start(Options{.stateDir = otherState.path()});
  ASSERT_TRUE(other);
  EXPECT_NE(Call((*other)->ports().info, "GET", "/").body["hash"], hash);
}

TEST_F(DeviceInfoTest, HealthPathsAnswer200) {
  StartSim();
  for (const char* path : {"/health/logs", "/health/ports", "/health/services"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Info(path).status, 200);
  }
  EXPECT_EQ(Info("/health/ports").body["webdav_port"], sim_->ports().webdav);
  EXPECT_EQ(Info("/nothing").status, 404);
}

TEST_F(DeviceInfoTest, DamagedHashFileStopsTheStartInsteadOfMakingANewDevice) {
  std::ofstream(state_.Join("device_hash")) << "not a hash!\n";
  auto sim = Simulator::Start(Options{.stateDir = state_.path()});
  ASSERT_FALSE(sim);
  EXPECT_NE(sim.error().text().find("not a device hash"), std::string::npos) << sim.error().text();
  // The refused start must leave the file untouched; overwriting it would give the device a new
  // identity.
  EXPECT_EQ(ReadFile(state_.Join("device_hash")), "not a hash!\n");
}

TEST_F(DeviceInfoTest, DamagedRecordFileStopsTheStart) {
  // This is valid JSON with a number where a text belongs, so parsing alone would not reveal the
  // damage.
  std::ofstream(state_.Join("folder_backups.json")) << "{\"folder_backups\": [{\"client_folder_path\": 1}]}";
  EXPECT_FALSE(Simulator::Start(Options{.stateDir = state_.path()}));
}

TEST_F(DeviceInfoTest, BusyPortIsAStartError) {
  StartSim();
  // The first simulator still holds this port, and the error must name the service that could not
  // start.
  auto second = Simulator::Start(Options{.stateDir = state_.path(), .gatewayPort = sim_->ports().gateway});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("gateway"), std::string::npos) << second.error().text();
}

}  // namespace
}  // namespace halvo::device_sim::testing
