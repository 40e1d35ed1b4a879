/*
 * Drives the message bus client against a local recording server and compares what went over the
 * wire. The raw operations are checked by request line, query and body. The calls ending in
 * WithResponse are checked by how an answer is sorted into a slot: status and content type choose
 * it, and a body that does not decode turns the whole call into an error. The server's scripted
 * answer is set before the call it is meant for.
 */
#include "device/message_bus/client.h"

#include <gtest/gtest.h>

#include "apiclient/curl_doer.h"
#include "fakes/recording_server.h"

namespace halvo::message_bus {
namespace {

using testing::RecordingServer;

// Reduces the recorded requests to "METHOD target" in the order of arrival, so that a whole run
// compares as one list.
std::vector<std::string> Lines(const RecordingServer& server) {
  std::vector<std::string> lines;
  for (const auto& r : server.Requests()) lines.push_back(r.method + " " + r.target);
  return lines;
}

// Calls all twenty raw operations once.
void CallAll(ClientInterface& c, const Context& ctx) {
  const std::string s = "src";
  const std::string n = "client:run_backup_end";
  EXPECT_TRUE(c.SubscribeActionWS(ctx, s, {}));
  EXPECT_TRUE(c.TriggerAction(ctx, s, n, {}));
  EXPECT_TRUE(c.TriggerActionWithBody(ctx, s, n, "text/plain", "x"));
  EXPECT_TRUE(c.GetActionTypes(ctx));
  EXPECT_TRUE(c.RegisterActionTypes(ctx, {}));
  EXPECT_TRUE(c.RegisterActionTypesWithBody(ctx, "application/json", "[]"));
  EXPECT_TRUE(c.GetActionTypesBySourceID(ctx, s));
  EXPECT_TRUE(c.GetActionType(ctx, s, n));
  EXPECT_TRUE(c.SubscribeEventWS(ctx, s, {}));
  EXPECT_TRUE(c.PublishEvent(ctx, s, n, {}));
  EXPECT_TRUE(c.PublishEventWithBody(ctx, s, n, "application/json", "{}"));
  EXPECT_TRUE(c.GetEventTypes(ctx));
  EXPECT_TRUE(c.RegisterEventTypes(ctx, {}));
  EXPECT_TRUE(c.RegisterEventTypesWithBody(ctx, "application/json", "[]"));
  EXPECT_TRUE(c.GetEventTypesBySourceID(ctx, s));
  EXPECT_TRUE(c.GetEventType(ctx, s, n));
  EXPECT_TRUE(c.SubscribeSIO(ctx));
  EXPECT_TRUE(c.PollSIO(ctx));
  EXPECT_TRUE(c.SubscribeSIO2(ctx));
  EXPECT_TRUE(c.PollSIO2(ctx));
}

TEST(MessageBusClientTest, EveryOperationWithAndWithoutTrailingSlash) {
  // One entry for each call in CallAll(), in the same order; adding or moving a call there means
  // changing this list and the indexes used below. A typed call and its WithBody twin share a
  // request line, so such lines appear twice. The last four differ in the final slash, which is
  // part of the path.
  const std::vector<std::string> kWant = {
      "GET /v2/message_bus/action/src",
      "POST /v2/message_bus/action/src/client:run_backup_end",
      "POST /v2/message_bus/action/src/client:run_backup_end",
      "GET /v2/message_bus/action_type",
      "POST /v2/message_bus/action_type",
      "POST /v2/message_bus/action_type",
      "GET /v2/message_bus/action_type/src",
      "GET /v2/message_bus/action_type/src/client:run_backup_end",
      "GET /v2/message_bus/event/src",
      "POST /v2/message_bus/event/src/client:run_backup_end",
      "POST /v2/message_bus/event/src/client:run_backup_end",
      "GET /v2/message_bus/event_type",
      "POST /v2/message_bus/event_type",
      "POST /v2/message_bus/event_type",
      "GET /v2/message_bus/event_type/src",
      "GET /v2/message_bus/event_type/src/client:run_backup_end",
      "GET /v2/message_bus/socket.io",
      "POST /v2/message_bus/socket.io",
      "GET /v2/message_bus/socket.io/",
      "POST /v2/message_bus/socket.io/",
  };
  Context ctx = Context::Background();
  for (std::string suffix : {"/v2/message_bus", "/v2/message_bus/"}) {
    SCOPED_TRACE(suffix);
    // A new server for each suffix starts with an empty record, so the second round is not
    // compared with the requests of the first.
    RecordingServer server;
    auto doer = std::make_shared<apiclient::CurlDoer>();
    auto client = NewClient(server.URL() + suffix, {apiclient::WithHTTPClient(doer)});
    ASSERT_TRUE(client);
    CallAll(**client, ctx);
    EXPECT_EQ(Lines(server), kWant);
    auto polls = server.Requests();
    // Index 17 is PollSIO(), a POST without a body, which must not claim a content type either.
    // Index 2 is TriggerActionWithBody(), whose type and body pass through unchanged.
    EXPECT_EQ(polls[17].body, "");
    EXPECT_FALSE(polls[17].HasHeader("Content-Type"));
    EXPECT_EQ(polls[2].Header("Content-Type"), "text/plain");
    EXPECT_EQ(polls[2].body, "x");
    doer.reset();
    client->reset();
  }
}

// Gives each test its own server and a client with typed answers. A failed assertion in SetUp()
// keeps the test body from running, so the tests use client_ without checking it.
class MessageBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = NewClientWithResponses(server_.URL() + "/v2/message_bus", {apiclient::WithHTTPClient(doer_)});
    ASSERT_TRUE(client);
    client_ = *client;
  }

  Context ctx_ = Context::Background();
  // Declared before doer_ and client_ and therefore destroyed after them, so the server outlives
  // its users.
  RecordingServer server_;
  std::shared_ptr<apiclient::CurlDoer> doer_ = std::make_shared<apiclient::CurlDoer>();
  std::shared_ptr<ClientWithResponses> client_;
};

TEST_F(MessageBusTest, PathParametersStayOneSegment) {
  // An unescaped "/" would add a path segment and an unescaped "?" would start the query; either
  // would address a different type.
  ASSERT_TRUE(client_->Raw().GetEventType(ctx_, "a/b", "x;y,z?"));
  EXPECT_EQ(server_.Last().target, "/v2/message_bus/event_type/a%2Fb/x%3By%2Cz%3F");
}

TEST_F(MessageBusTest, SubscribeNamesQuery) {
  // The key is repeated for each name, in the order given, and a space becomes "+". With no names
  // the target has no query at all.
  ASSERT_TRUE(client_->Raw().SubscribeEventWS(ctx_, "s", {std::vector<std::string>{"a", "b c"}}));
  EXPECT_EQ(server_.Last().Query(), "names=a&names=b+c");
  ASSERT_TRUE(client_->Raw().SubscribeActionWS(ctx_, "s", {std::vector<std::string>{"b", "a"}}));
  EXPECT_EQ(server_.Last().Query(), "names=b&names=a");
  ASSERT_TRUE(client_->Raw().SubscribeEventWS(ctx_, "s", {}));
  EXPECT_EQ(server_.Last().target, "/v2/message_bus/event/s");
}

TEST_F(MessageBusTest, Bodies) {
  // Keys come out sorted: "stage" is given first, yet "a" leads the body. This makes the text
  // comparison stable.
  ASSERT_TRUE(client_->PublishEventWithResponse(ctx_, "s", "n", {{"stage", "scan"}, {"a", "1"}}));
  EXPECT_EQ(server_.Last().body, R"({"a":"1","stage":"scan"})");
  EXPECT_EQ(server_.Last().Header("Content-Type"), "application/json");
  // Without properties the body is an empty object, not an empty text.
  ASSERT_TRUE(client_->PublishEventWithResponse(ctx_, "s", "n", {}));
  EXPECT_EQ(server_.Last().body, "{}");

  // An unset optional leaves its key out instead of sending null: p1 has no "example" and p2 no
  // "description".
  EventType t{"client:x", {PropertyType{"d", std::nullopt, "p1"}, PropertyType{std::nullopt, "e", "p2"}}, "src"};
  ASSERT_TRUE(client_->RegisterEventTypesWithResponse(ctx_, {t}));
  EXPECT_EQ(server_.Last().body,
            R"([{"name":"client:x","propertyTypeList":[{"description":"d","name":"p1"},{"example":"e","name":"p2"}],"sourceID":"src"}])");
  ASSERT_TRUE(client_->RegisterEventTypesWithResponse(ctx_, {}));
  EXPECT_EQ(server_.Last().body, "[]");
}

TEST_F(MessageBusTest, AnswersBySlot) {
  server_.Answer(200, "application/json",
                 R"({"name":"n","properties":{"a":"1"},"sourceID":"s","timestamp":"2024-05-01T10:00:00Z","uuid":"u"})");
  auto pub = client_->PublishEventWithResponse(ctx_, "s", "n", {});
  ASSERT_TRUE(pub) << pub.error().text();
  ASSERT_TRUE(pub->JSON200);
  EXPECT_EQ(*pub->JSON200, (Event{"n", {{"a", "1"}}, "s", "2024-05-01T10:00:00Z", "u"}));

  server_.Answer(200, "text/plain", "ok");
  pub = client_->PublishEventWithResponse(ctx_, "s", "n", {});
  ASSERT_TRUE(pub);
  // The status fits the slot but the content type is not JSON, so the slot stays empty and the
  // text is found in Body alone.
  EXPECT_FALSE(pub->JSON200);
  EXPECT_EQ(pub->Body, "ok");

  server_.Answer(500, "application/json", R"({"message":"down"})");
  pub = client_->PublishEventWithResponse(ctx_, "s", "n", {});
  // An error status is still a successful call; the caller has to look at the slots or the status
  // code.
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->JSON200 || pub->JSON400 || pub->JSON404);
  EXPECT_EQ(pub->StatusCode(), 500);

  server_.Answer(404, "application/json", R"({"message":"no such type"})");
  pub = client_->PublishEventWithResponse(ctx_, "s", "n", {});
  ASSERT_TRUE(pub && pub->JSON404);
  EXPECT_EQ(pub->JSON404->Message, "no such type");

  server_.Answer(409, "application/json", R"({"message":"exists"})");
  auto reg = client_->RegisterEventTypesWithResponse(ctx_, {});
  ASSERT_TRUE(reg && reg->JSON409);
  EXPECT_EQ(reg->Status(), "409 Conflict");
}

TEST_F(MessageBusTest, UndecodableAnswerFailsTheCall) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The error text names the path to the bad value from the outside in, as in "properties" and
  // then "a". In the first case the parser takes "n" as the start of null and stops at the "o",
  // hence column 2.
  const Case kCases[] = {
      {"nope",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {R"({"properties":{"a":1}})", "decode JSON: \"properties\": \"a\": expected a text, got number"},
      {R"({"timestamp":"soon"})", "decode JSON: \"timestamp\": not an RFC 3339 time: soon"},
      {R"({"name":[]})", "decode JSON: \"name\": expected a text, got array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    server_.Answer(200, "application/json", c.body);
    auto pub = client_->PublishEventWithResponse(ctx_, "s", "n", {});
    // The status is 200 here, so the body alone makes the call fail.
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().text(), c.want);
  }
}

TEST_F(MessageBusTest, FailingEditorSendsNothing) {
  // Editors run before the request goes out, so an error from one ends the call with that error
  // and the server sees nothing.
  RequestEditorFn failing = [](const Context&, HttpRequest&) -> Result<void> { return Error("no"); };
  auto pub = client_->PublishEventWithResponse(ctx_, "s", "n", {}, {failing});
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "no");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace halvo::message_bus
