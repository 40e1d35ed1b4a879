/*
 * Checks that the WebDAV port last reported for a device is kept in the agent's state and read
 * back as a number. RememberWebDavPort takes the port as text and ignores what is no port;
 * KnownWebDavPort gives an error when nothing usable is stored.
 */
#include "agent/remote/webdav_ports.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace halvo::remote {
namespace {

constexpr const char* kNoPort = "no WebDAV port known for this device yet: it is learned at the first backup run";

// The inner scope destroys the first state before the folder is opened again, so the second one
// can know the ports only from disk. For dev1 the later 8081 replaces 8080.
TEST(WebDavPortsTest, ThePortOfTheLastAnswerIsKeptPerDeviceAcrossARestart) {
  testing::TempDir dir;
  {
    auto state = AgentState::Open(dir.path());
    auto none = KnownWebDavPort(*state, "dev1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), kNoPort);
    RememberWebDavPort(*state, "dev1", "8080");
    RememberWebDavPort(*state, "dev2", "9090");
    RememberWebDavPort(*state, "dev1", "8081");
  }
  auto state = AgentState::Open(dir.path());
  EXPECT_EQ(KnownWebDavPort(*state, "dev1").value(), 8081);
  EXPECT_EQ(KnownWebDavPort(*state, "dev2").value(), 9090);
  EXPECT_FALSE(KnownWebDavPort(*state, "dev3"));
}

TEST(WebDavPortsTest, AnAnswerWithoutAPortOrWithOneThatIsNoPortKeepsTheOldOne) {
  auto state = AgentState::InMemory();
  RememberWebDavPort(*state, "dev", "5005");
  // 5005 is stored once, before the loop, so a bad value that overwrote it would fail its own
  // round. 65536 is one above the highest port.
  for (const std::optional<std::string>& port : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("0"), std::optional<std::string>("65536"),
                                                 std::optional<std::string>("80 81"), std::optional<std::string>("x")}) {
    RememberWebDavPort(*state, "dev", port);
    EXPECT_EQ(KnownWebDavPort(*state, "dev").value(), 5005) << port.value_or("(none)");
  }
}

TEST(WebDavPortsTest, ASectionThatIsNotTheAgentsGivesNoPort) {
  auto state = AgentState::InMemory();
  for (const nlohmann::json& section : {nlohmann::json("8080"), nlohmann::json({{"dev", "8080"}}),
                                        nlohmann::json({{"dev", 0}}), nlohmann::json({{"dev", 70000}}),
                                        nlohmann::json({{"dev", -1}})}) {
    // Writes the section directly, bypassing the checks in RememberWebDavPort, so the reading side
    // must do its own.
    ASSERT_TRUE(state->SetSection(kWebDavPortSection, section));
    auto port = KnownWebDavPort(*state, "dev");
    EXPECT_FALSE(port) << section.dump();
  }
  // And a later answer makes it whole again.
  RememberWebDavPort(*state, "dev", "8080");
  // The section still holds -1 from the last round here.
  EXPECT_EQ(KnownWebDavPort(*state, "dev").value(), 8080);
}

}  // namespace
}  // namespace halvo::remote
