// The message bus: registered types, published events with uuid and
// timestamp, and the event log file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "sim_fixture.h"

namespace halvo::device_sim::testing {
namespace {

// Two types belong to source "client" and one to "other", which gives the counts of 3 and 2
// checked below. The entries also cover an empty property list and properties with either a
// description or an example.
const char* kTypes = R"([
  {"name": "client:run_backup_begin", "propertyTypeList": [{"name": "client_folder_path", "description": "folder"}], "sourceID": "client"},
  {"name": "client:run_backup_end", "propertyTypeList": [], "sourceID": "client"},
  {"name": "other:thing", "propertyTypeList": [{"name": "x", "example": "1"}], "sourceID": "other"}
])";

// Parses one JSON value per line and throws on a line that is not JSON, so a half-written record
// fails the test. A file that can't be opened gives an empty list.
std::vector<nlohmann::json> Lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class MessageBusTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(MessageBusTest, RegisteredTypesAreListedBySourceAndName) {
  auto registered = Gateway("POST", "/v2/message_bus/event_type", kTypes);
  ASSERT_EQ(registered.status, 200) << registered.raw;
  EXPECT_EQ(registered.body, nlohmann::json::object());
  EXPECT_EQ(Gateway("POST", "/v2/message_bus/event_type", kTypes).status, 200) << "registering again is fine";

  // Still three after the second post: registering the same source and name again adds no
  // duplicate.
  EXPECT_EQ(Gateway("GET", "/v2/message_bus/event_type").body.size(), 3u);
  EXPECT_EQ(Gateway("GET", "/v2/message_bus/event_type/client").body.size(), 2u);
  auto one = Gateway("GET", "/v2/message_bus/event_type/client/client:run_backup_begin");
  ASSERT_EQ(one.status, 200);
  // The type comes back with the same content as posted. The comparison is between JSON values, so
  // key order and spacing don't matter.
  EXPECT_EQ(one.body, nlohmann::json::parse(kTypes)[0]);
  EXPECT_EQ(Gateway("GET", "/v2/message_bus/event_type/client/client:unknown").status, 404);
}

TEST_F(MessageBusTest, BadTypeListsGet400) {
  // The bodies go from unparsable text, through a bare object where a list is needed, to faults
  // deeper inside an entry: missing fields, a numeric name, an object as the property list, and a
  // property without a name.
  const char* kBodies[] = {
      "not json",
      R"({"name": "x"})",
      R"([{"name": "x"}])",
      R"([{"name": 1, "sourceID": "s", "propertyTypeList": []}])",
      R"([{"name": "x", "sourceID": "s", "propertyTypeList": {}}])",
      R"([{"name": "x", "sourceID": "s", "propertyTypeList": [{"description": "no name"}]}])",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    auto a = Gateway("POST", "/v2/message_bus/event_type", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body["message"].is_string()) << a.raw;
  }
  // A refused list must leave nothing registered.
  EXPECT_EQ(Gateway("GET", "/v2/message_bus/event_type").body, nlohmann::json::array());
}

TEST_F(MessageBusTest, PublishedEventsAreAnsweredAndAppendedToTheLog) {
  // No type is registered in this test, so publishing must work without registration, and a
  // property such as "stage" is kept as sent.
  auto begin = Gateway("POST", "/v2/message_bus/event/client/client:run_backup_begin",
                       R"({"client_folder_path": "/Users/u/Docs", "stage": "scan"})");
  ASSERT_EQ(begin.status, 200) << begin.raw;
  EXPECT_EQ(begin.body["name"], "client:run_backup_begin");
  EXPECT_EQ(begin.body["sourceID"], "client");
  EXPECT_EQ(begin.body["properties"], (nlohmann::json{{"client_folder_path", "/Users/u/Docs"}, {"stage", "scan"}}));
  // regex_match needs the whole string to fit: UTC with exactly six fraction digits and a closing
  // Z.
  EXPECT_TRUE(std::regex_match(begin.body["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  // The fixed 4 is the UUID version digit, and the [89ab] position holds the variant bits, so this
  // accepts just lower-case random UUIDs.
  EXPECT_TRUE(std::regex_match(begin.body["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << begin.body["uuid"];
  auto end = Gateway("POST", "/v2/message_bus/event/client/client:run_backup_end", "{}");
  ASSERT_EQ(end.status, 200);
  EXPECT_NE(end.body["uuid"], begin.body["uuid"]);

  const std::string log = state_.Join("events.jsonl");
  // Whole answers are compared, so each log line must carry the same uuid and timestamp the
  // publisher was given, in publishing order.
  EXPECT_EQ(Lines(log), (std::vector<nlohmann::json>{begin.body, end.body}));

  auto listed = Gateway("GET", "/v2/message_bus/event/client?names=client:run_backup_end");
  EXPECT_EQ(listed.body, nlohmann::json::array({end.body}));

  // The restart keeps the state folder, so the log already has two lines when the third event
  // arrives.
  Restart();
  auto after = Gateway("POST", "/v2/message_bus/event/client/client:run_backup_end", "{}");
  EXPECT_EQ(Lines(log), (std::vector<nlohmann::json>{begin.body, end.body, after.body})) << "appended, not replaced";
}

TEST_F(MessageBusTest, BadEventBodiesGet400AndAreNotLogged) {
  // Valid JSON is not enough: the body must be an object, and its property values must be strings,
  // so both the number and the nested object are refused.
  const char* kBodies[] = {"", "nope", "[]", R"({"a": 1})", R"({"a": {"b": "c"}})", R"("text")"};
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    auto a = Gateway("POST", "/v2/message_bus/event/client/client:run_backup_error", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.body["message"].is_string()) << a.raw;
  }
  EXPECT_EQ(ReadFile(state_.Join("events.jsonl")), "");
}

}  // namespace
}  // namespace halvo::device_sim::testing
