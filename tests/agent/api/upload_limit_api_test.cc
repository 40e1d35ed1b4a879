// GET and PUT /upload/limit over a real socket: the key, good and bad
// values, what is kept in the agent's state, and start-up's environment.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "agent/remote/upload_limit_setting.h"
#include "api_server_fixture.h"

namespace halvo::api::testing {
namespace {

using nlohmann::json;

class UploadLimitAPITest : public APIServerFixture {
 protected:
  // The setting goes into config_ before Start(), so that the server comes up with it. The fixture
  // also keeps state_ and limiter_, to look behind the API's answers at what is stored and what is
  // applied.
  void SetUp() override {
    APIServerFixture::SetUp();
    stateDir_ = dir_.Join("state");
    std::filesystem::create_directories(stateDir_);
    state_ = AgentState::Open(stateDir_);
    setting_ = std::make_shared<remote::UploadLimitSetting>(state_, limiter_);
    config_.uploadLimit = setting_;
    Start();
  }

  RawResponse Put(const std::string& limit) { return Call("PUT", "/upload/limit", json{{"limit", limit}}.dump()); }
  // The limit and what is in force, as GET answers them (the current rate
  // moves with uploads, so it is only checked to be there).
  std::string Shown() {
    // A failure comes back as text in place of the JSON, so the caller's comparison fails and
    // shows the reason. json keeps members sorted by name, so the dump does not depend on the
    // order in which the server wrote them.
    auto r = Call("GET", "/upload/limit");
    if (r.status != 200) return "status " + std::to_string(r.status);
    json j = json::parse(r.body);
    if (!j.contains("current_rate") || !j["current_rate"].is_number()) return "no current_rate in " + r.body;
    j.erase("current_rate");
    return j.dump();
  }
  std::string StateFile() const { return ::halvo::testing::ReadFile(stateDir_ + "/state.json"); }

  std::string stateDir_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<remote::UploadLimiter> limiter_ = std::make_shared<remote::UploadLimiter>();
  std::shared_ptr<remote::UploadLimitSetting> setting_;
};

TEST_F(UploadLimitAPITest, StartsWithoutALimit) {
  EXPECT_EQ(Shown(), R"({"in_force":"off","limit":"off"})");
}

TEST_F(UploadLimitAPITest, ASetLimitIsInForceAndKept) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // Limits come back in a normal form, with rates in bytes per second and k counted as 1024.
  // "1.5m" is 1.5 * 1048576 = 1572864, which is 1536 * 1024 and so reads "1536k". With "off" in
  // force there is no in_force_rate member.
  const Case kCases[] = {
      {"2M", R"({"in_force":"2M","in_force_rate":2097152,"limit":"2M"})"},
      {"1.5m", R"({"in_force":"1536k","in_force_rate":1572864,"limit":"1536k"})"},
      // Every entry the same: what is in force does not depend on the time.
      {"08:00,512k 18:00,512k", R"({"in_force":"512k","in_force_rate":524288,"limit":"08:00,512k 18:00,512k"})"},
      {"off", R"({"in_force":"off","limit":"off"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    auto r = Put(c.given);
    ASSERT_EQ(r.status, 200) << r.body;
    json answer = json::parse(r.body);
    answer.erase("current_rate");
    EXPECT_EQ(answer.dump(), c.shown);
    EXPECT_EQ(Shown(), c.shown);
    // The normal form is what must be stored and applied, so the expected text is taken from shown
    // and not from given: "1536k" for "1.5m".
    const std::string limit = json::parse(c.shown)["limit"];
    EXPECT_EQ(json::parse(StateFile())["upload_limit"], (json{{"limit", limit}}));
    EXPECT_EQ(limiter_->Timetable().Text(), limit);
  }
}

// Starts from a limit other than the default "off", so that a refused value which reset the limit
// would be noticed.
TEST_F(UploadLimitAPITest, ABadValueIsRefusedWithWhatIsWrongAndNothingChanges) {
  ASSERT_EQ(Put("08:00,2M 18:00,off").status, 200);
  const std::string shownBefore = Shown();
  const std::string stateBefore = StateFile();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;  // empty: the validator's, not checked here
  };
  // The message quotes the whole value first and then the part that failed: "08:00,2X" has a good
  // time and a bad rate, "25:00,1M" the reverse.
  const Case kCases[] = {
      {"bad rate", json{{"limit", "08:00,2X"}}.dump(), 400,
       "invalid upload limit \"08:00,2X\": \"2X\" is not a rate: write bytes per second as a number with k, M or G "
       "(512k, 5M), or off"},
      {"bad time", json{{"limit", "25:00,1M"}}.dump(), 400,
       "invalid upload limit \"25:00,1M\": \"25:00\" is not a time of day: write HH:MM, from 00:00 to 23:59"},
      {"empty", json{{"limit", ""}}.dump(), 400,
       "invalid upload limit \"\": give a rate (512k, 5M), off, or a timetable such as \"08:00,2M 18:00,off\""},
      {"no limit member", "{}", 400, ""},
      {"not a text", json{{"limit", 5}}.dump(), 400, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Call("PUT", "/upload/limit", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
    EXPECT_EQ(Shown(), shownBefore);
    EXPECT_EQ(StateFile(), stateBefore);
  }
}

TEST_F(UploadLimitAPITest, BothOperationsNeedTheKey) {
  EXPECT_EQ(Call("GET", "/upload/limit", "", {}, false).status, 403);
  EXPECT_EQ(Call("PUT", "/upload/limit", json{{"limit", "1M"}}.dump(), {}, false).status, 403);
  // "off" is the starting value, so the refused PUT did not reach the limiter.
  EXPECT_EQ(limiter_->Timetable().Text(), "off");
}

// A limit must be saved before it is applied. With the folder gone the PUT of 5M answers 500, and
// the earlier 1M, 1048576 bytes per second, stays in force.
TEST_F(UploadLimitAPITest, ALimitThatCannotBeKeptIsNotPutInForce) {
  ASSERT_EQ(Put("1M").status, 200);
  // The state's folder gone: the file cannot be written.
  std::filesystem::remove_all(stateDir_);
  auto r = Put("5M");
  EXPECT_EQ(r.status, 500);
  // The rest of the message comes from the failed save, so the prefix alone is compared.
  EXPECT_TRUE(Message(r).starts_with("the upload limit was not changed: save the agent's state: ")) << Message(r);
  EXPECT_EQ(Shown(), R"({"in_force":"1M","in_force_rate":1048576,"limit":"1M"})");
  // Nor is it in the state's memory, to be written by a later save.
  EXPECT_EQ(state_->Section(remote::UploadLimitSetting::kSection), (json{{"limit", "1M"}}));
}

// What a new start finds: the kept limit, unless the environment sets one,
// which is then in force without replacing the kept one.
TEST_F(UploadLimitAPITest, AtStartTheKeptLimitOrTheEnvironments) {
  ASSERT_EQ(Put("08:00,2M 18:00,off").status, 200);
  struct Case {
    const char* name;
    const char* environment;
    const char* inForce;
    // What Load must return; nullopt when there is nothing to report.
    std::optional<std::string> problem;
  };
  const Case kCases[] = {
      {"kept", "", "08:00,2M 18:00,off", std::nullopt},
      {"environment", "5M", "5M", std::nullopt},
      {"bad environment", "fast", "08:00,2M 18:00,off",
       "HALVO_CLIENT_BACKUP_UPLOAD_LIMIT: invalid upload limit \"fast\": \"fast\" is not a rate: write bytes per "
       "second as a number with k, M or G (512k, 5M), or off; the upload limit is 08:00,2M 18:00,off"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new limiter and a state opened again from the folder stand for a restart, so the result
    // comes from the file and the environment and not from the running server's objects.
    auto limiter = std::make_shared<remote::UploadLimiter>();
    remote::UploadLimitSetting restarted(AgentState::Open(stateDir_), limiter);
    // A bad environment value is reported and passed over: "fast" leaves the kept timetable in
    // force, and the returned text names both.
    EXPECT_EQ(restarted.Load(c.environment), c.problem);
    EXPECT_EQ(limiter->Timetable().Text(), c.inForce);
    EXPECT_EQ(json::parse(StateFile())["upload_limit"], (json{{"limit", "08:00,2M 18:00,off"}}));
  }
}

TEST(UploadLimitStateTest, AKeptLimitThatDoesNotParseIsReportedAndNotUsed) {
  auto state = AgentState::InMemory();
  ASSERT_TRUE(state->SetSection(remote::UploadLimitSetting::kSection, json{{"limit", "08:00,fast"}}));
  auto limiter = std::make_shared<remote::UploadLimiter>();
  // The limiter starts at "off", so it is set to 1M first; without this the last check would pass
  // even if Load had left the limiter alone.
  limiter->Set(*remote::UploadTimetable::Parse("1M"));
  remote::UploadLimitSetting setting(state, limiter);
  EXPECT_EQ(setting.Load(""),
            "the kept upload limit is not used: invalid upload limit \"08:00,fast\": \"fast\" is not a rate: write "
            "bytes per second as a number with k, M or G (512k, 5M), or off");
  EXPECT_EQ(limiter->Timetable().Text(), "off");
}

}  // namespace
}  // namespace halvo::api::testing
