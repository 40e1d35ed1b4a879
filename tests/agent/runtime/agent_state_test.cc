/*
 * Checks how a state is kept on disk as JSON sections, mostly by writing through one AgentState
 * and then opening the same folder again or reading state.json directly, so that the checks see
 * what was saved and not only what is in memory. The cases cover replacing and removing sections,
 * files that cannot be used, writers on several threads, and a state that has no folder at all.
 */
#include "agent/runtime/agent_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace halvo {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(AgentStateTest, SectionsSurviveAReopenAndStayApart) {
  TempDir dir;
  {
    auto state = AgentState::Open(dir.path());
    ASSERT_TRUE(state->SetSection("outcomes", {{"/a", {{"succeeded", true}}}}));
    ASSERT_TRUE(state->SetSection("device", {{"webdav_port", 5005}}));
    ASSERT_TRUE(state->SetSection("device", {{"webdav_port", 5006}}));
  }
  std::string warning;
  auto state = AgentState::Open(dir.path(), &warning);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(state->Section("device"), nlohmann::json({{"webdav_port", 5006}}));
  EXPECT_EQ(state->Section("outcomes"), nlohmann::json({{"/a", {{"succeeded", true}}}}));
  EXPECT_EQ(state->Section("limit"), std::nullopt);

  // A null value removes the section, so a later open reports it as absent and not as a stored
  // JSON null.
  ASSERT_TRUE(state->SetSection("outcomes", nullptr));
  EXPECT_EQ(AgentState::Open(dir.path())->Section("outcomes"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Whatever is in the file's place, the agent starts with an empty state and
// keeps what it found for a person to look at.
TEST(AgentStateTest, AnUnreadableFileIsSetAsideAndTheStateStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* warning;
  };
  const Case kCases[] = {
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "{half"; }, "not a JSON object"},
      {"JSON but no object", [](const std::string& p) { std::ofstream(p) << "[1,2]"; }, "not a JSON object"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "Too many levels"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The odd entry has to be in place before Open, which is the call that inspects it, moves it
    // to state.json.bad and fills the warning.
    c.make(dir.Join("state.json"));
    std::string warning;
    auto state = AgentState::Open(dir.path(), &warning);
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    EXPECT_EQ(state->Section("device"), std::nullopt);
    // symlink_status looks at the entry itself and does not follow it, so for the link case this
    // tests the moved link, not /dev/zero.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.Join("state.json.bad"))));
    ASSERT_TRUE(state->SetSection("device", {{"webdav_port", 1}}));
    EXPECT_EQ(ReadFile(dir.Join("state.json")), "{\n  \"device\": {\n    \"webdav_port\": 1\n  }\n}\n");
  }
}

// Writers on many threads: the file ends with every section's last value.
TEST(AgentStateTest, ConcurrentWritersLeaveTheLatestOfEverySection) {
  TempDir dir;
  auto state = AgentState::Open(dir.path());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Each thread writes only its own section, counting from 0 to 50, so the last value is 50
      // however the threads interleave.
      for (int i = 0; i <= 50; ++i) ASSERT_TRUE(state->SetSection("s" + std::to_string(w), i));
    });
  }
  // Destroying a jthread joins it, so all writes are done before the folder is read again.
  writers.clear();
  auto reread = AgentState::Open(dir.path());
  for (int w = 0; w < 4; ++w) EXPECT_EQ(reread->Section("s" + std::to_string(w)), nlohmann::json(50));
}

TEST(AgentStateTest, AStateWithoutAFolderIsNeverSaved) {
  auto state = AgentState::Open("");
  ASSERT_TRUE(state->SetSection("device", 1));
  EXPECT_EQ(state->Section("device"), nlohmann::json(1));
}

}  // namespace
}  // namespace halvo
