/*
 * Tests the message bus client against a local HTTP server that records what it receives. A
 * publication merges the property map of the run's context with the properties given in the call
 * and posts them as JSON to a path that ends in the event's name. PublishEventWrapper has sent its
 * request by the time it returns, while PublishEventAsync goes on after the call.
 * RegisterEventTypes blocks, so the tests run it on a thread of its own: it waits a second, posts
 * the catalogue and tries again until the server accepts or the context is cancelled. Failures
 * show up only in the captured log.
 */
#include "agent/events/message_bus_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent/events/catalogue.h"
#include "agent/events/property_map.h"
#include "apiclient/curl_doer.h"
#include "common/guarded.h"
#include "loopback/raw_peers.h"
#include "fakes/recording_server.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::Eventually;
using testing::RecordingServer;
using Clock = std::chrono::steady_clock;

// Sets up the recording server, the captured log and a bus that points to the server. Some tests
// make a second bus for another gateway with the same HTTP client and token.
class MessageBusWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = Make(server_.URL()); }

  std::shared_ptr<MessageBus> Make(const std::string& gateway) {
    // The editor runs for each request and copies the token out under its lock, so the header is
    // set without holding it. With no token set, the header is left out altogether.
    auto editor = [this](const Context&, apiclient::HttpRequest& req) -> Result<void> {
      auto token = token_.With([](const auto& t) { return t; });
      if (!token.empty()) req.SetHeader("Authorization", token);
      return Ok();
    };
    auto bus = NewMessageBus(gateway, editor, {apiclient::WithHTTPClient(doer_)});
    EXPECT_TRUE(bus) << bus.error().text();
    // A bus that could not be made is reported above and comes back as null, as ASSERT cannot be
    // used in a function that returns a value.
    return bus ? *bus : nullptr;
  }

  // Parsed, so a comparison does not depend on the order of the keys or on spacing.
  Value LastBody() { return Value::parse(server_.Last().body); }

  testing::LogCapture log_;
  // Guarded because requests may be sent from another thread than the one that sets the token.
  Guarded<std::string> token_;
  RecordingServer server_;
  std::shared_ptr<apiclient::CurlDoer> doer_ = std::make_shared<apiclient::CurlDoer>();
  std::shared_ptr<MessageBus> bus_;  // last: its publications end first
};

// The body is compared as text: exactly the given property, and an empty object rather than an
// empty body when there are none.
TEST_F(MessageBusWrapperTest, WithoutARunMapAnEventCarriesExactlyTheExplicitProperties) {
  bus_->PublishEventWrapper(Context::Background(), EventTypeRunBackupError, {{"message", "boom"}});
  auto got = server_.Last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v2/message_bus/event/halvo-client-backup/client:run_backup_error");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"message":"boom"})");

  bus_->PublishEventWrapper(Context::Background(), EventTypeRunBackupEnd);
  EXPECT_EQ(server_.Last().body, "{}");
  EXPECT_EQ(log_.Err(), "");
}

TEST_F(MessageBusWrapperTest, GatewayWithTrailingSlashGivesTheSamePath) {
  auto bus = Make(server_.URL() + "/");
  bus->PublishEventWrapper(Context::Background(), EventTypeRunBackupBegin);
  EXPECT_EQ(server_.Last().target, "/v2/message_bus/event/halvo-client-backup/client:run_backup_begin");
}

// "message" is set both in the run's map and in the call, and the call wins. The flag and the
// count stay JSON strings, and the keys go out in sorted order.
TEST_F(MessageBusWrapperTest, RunMapGoesOutAsPlainTextAndExplicitPropertiesWin) {
  Context run = WithProperties(Context::Background(), {{"triggered_by", "startup"}});
  auto map = PropertyMapFromContext(run);
  map->Store("stage", FolderBackupSessionStage::kServerCheck);
  map->Store("message", "stored");
  map->Store("cid", "AbC1");
  map->Store("keep_history_copy", "true");
  map->Store("client_folder_count", "3");
  bus_->PublishEventWrapper(run, EventTypeRunBackupError, {{"message", "explicit"}});
  EXPECT_EQ(server_.Last().body,
            R"({"cid":"AbC1","client_folder_count":"3","keep_history_copy":"true","message":"explicit",)"
            R"("stage":"server_check","triggered_by":"startup"})");
}

TEST_F(MessageBusWrapperTest, RunsKeepTheirOwnMaps) {
  Context a = WithProperties(Context::Background(), {{"client_folder_path", "/a"}});
  Context b = WithProperties(a, {{"cid", "bbbb"}});  // hides a's map, does not merge it
  // Stored in a's map after b was made from a, and still b sends only its own value.
  PropertyMapFromContext(a)->Store("cid", "aaaa");
  bus_->PublishEventWrapper(a, EventTypeRunBackupBegin);
  EXPECT_EQ(LastBody(), Value::parse(R"({"cid":"aaaa","client_folder_path":"/a"})"));
  bus_->PublishEventWrapper(b, EventTypeRunBackupBegin);
  EXPECT_EQ(LastBody(), Value::parse(R"({"cid":"bbbb"})"));
}

// The run is cancelled before the call, as happens when a backup is stopped; its end event must
// still reach the device.
TEST_F(MessageBusWrapperTest, CancelledCallerContextDoesNotStopThePublication) {
  Context run = WithProperties(Context::Background().WithCancel(), {{"in_progress", "false"}});
  run.Cancel();
  bus_->PublishEventWrapper(run, EventTypeRunBackupEnd);
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Last().body, R"({"in_progress":"false"})");
}

TEST_F(MessageBusWrapperTest, AccessTokenIsAskedForAtEveryCall) {
  bus_->PublishEventWrapper(Context::Background(), EventTypeRunBackupBegin);
  EXPECT_FALSE(server_.Last().HasHeader("Authorization"));
  // The bus was made while the token was empty, so a bus that read it only once would never send
  // this one.
  token_.With([](auto& t) { t = "tok-1"; });
  bus_->PublishEventWrapper(Context::Background(), EventTypeRunBackupBegin);
  EXPECT_EQ(server_.Last().Header("Authorization"), "tok-1");
}

// Covers both ways to fail: an answer with an error status, and a gateway that cannot be reached.
TEST_F(MessageBusWrapperTest, FailuresAreLoggedWithTheEventName) {
  server_.Answer(503, "application/json", R"({"message":"later"})");
  bus_->PublishEventWrapper(Context::Background(), EventTypeRunBackupEnd);
  EXPECT_NE(log_.Err().find("ERROR: failed to publish event client:run_backup_end: 503 Service Unavailable\n"),
            std::string::npos)
      << log_.Err();

  int port;
  {
    // This server lives only long enough to get a port. Once it is gone nothing listens there, and
    // a connection is refused.
    RecordingServer gone;
    port = gone.Port();
  }
  std::string gateway = "http://127.0.0.1:" + std::to_string(port);
  auto refused = Make(gateway);
  refused->PublishEventWrapper(Context::Background(), EventTypeRunBackupProgress);
  // The expected text stops after the URL, since the cause that follows comes from the HTTP
  // library and the system.
  std::string want = "ERROR: failed to publish event client:run_backup_progress: Post \"" + gateway +
                     "/v2/message_bus/event/halvo-client-backup/client:run_backup_progress\": ";
  EXPECT_NE(log_.Err().find(want), std::string::npos) << log_.Err();
}

TEST_F(MessageBusWrapperTest, AsyncPublicationKeepsTheRunMapAlive) {
  {
    Context run = WithProperties(Context::Background(), {{"client_folder_path", "/a"}});
    bus_->PublishEventAsync(run, EventTypeRunBackupBegin, {{"message", "m"}});
  }  // the caller's context and map are gone; the task holds its own
  // The call returns before the request is made, so the test has to wait for it to arrive.
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  EXPECT_EQ(server_.Last().body, R"({"client_folder_path":"/a","message":"m"})");
}

// The clock starts before the thread does, so the measured time covers the whole wait. The bound
// is 900 ms rather than a full second to leave room for timer slack.
TEST_F(MessageBusWrapperTest, RegistrationSendsTheCatalogueAfterOneSecond) {
  Context root = Context::Background().WithCancel();
  auto started = Clock::now();
  std::jthread task([&] { bus_->RegisterEventTypes(root); });
  ASSERT_TRUE(server_.WaitForRequests(1, 10s));
  task.join();  // ends by itself after the 200
  EXPECT_GE(Clock::now() - started, 900ms);
  auto got = server_.Last();
  EXPECT_EQ(got.method + " " + got.target, "POST /v2/message_bus/event_type");
  auto body = Value::parse(got.body);
  ASSERT_TRUE(body.is_array());
  struct WantEvent {
    const char* name;
    const char* properties;  // in the order the device shows them
  };
  const WantEvent kEvents[] = {
      {"client:run_backup_begin", "client_folder_path,client_id,client_name,client_type,in_progress"},
      {"client:run_backup_progress",
       "backup_folder_path,client_folder_path,client_id,client_name,client_type,in_progress,stage,speed,"
       "remaining_count"},
      {"client:run_backup_end", "backup_folder_path,client_folder_path,client_id,client_name,client_type,in_progress"},
      {"client:run_backup_error", "client_folder_path,client_id,client_name,client_type,in_progress"},
  };
  // An ASSERT, because the loop below uses the same index for the body and the table.
  ASSERT_EQ(body.size(), std::size(kEvents));
  // Every property goes out with its description, and the same in every
  // event type that carries it.
  std::map<std::string, Value> properties;
  for (size_t i = 0; i < body.size(); ++i) {
    SCOPED_TRACE(kEvents[i].name);
    EXPECT_EQ(body[i]["name"], kEvents[i].name);
    EXPECT_EQ(body[i]["sourceID"], "halvo-client-backup");
    std::string names;
    for (const auto& p : body[i]["propertyTypeList"]) {
      const std::string name = p.value("name", "");
      names += (names.empty() ? "" : ",") + name;
      EXPECT_FALSE(p.value("description", "").empty()) << p.dump();
      for (const auto& [key, value] : p.items()) EXPECT_TRUE(key == "name" || key == "description" || key == "example") << key;
      // The first event that carries a property fills the map; emplace does not overwrite it, so
      // later events are compared with that first form.
      auto [known, fresh] = properties.emplace(name, p);
      if (!fresh) EXPECT_EQ(known->second, p);
    }
    EXPECT_EQ(names, kEvents[i].properties);
  }
  // The doubled backslashes are JSON escapes within a raw string, so the device gets a path with
  // single ones.
  EXPECT_EQ(properties["client_folder_path"],
            Value::parse(R"({"description":"path of the folder from client side to be backed up",)"
                         R"("example":"C:\\Users\\Ulno\\Documents","name":"client_folder_path"})"));
  EXPECT_EQ(properties["speed"],
            Value::parse(R"({"description":"speed of current stage in bytes per second","name":"speed"})"));
  // The device shows the stage names as the property's example.
  EXPECT_EQ(properties["stage"]["example"], "scan,server_check,transfer");
  // Checked after the join: one accepted call ends the registration, and nothing more is sent.
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(log_.Err(), "");
}

TEST_F(MessageBusWrapperTest, RegistrationRetriesAboutEverySecondUntilAccepted) {
  // The handler runs on a thread of the server, so the list is guarded. It must also outlive the
  // last request, which the join below makes sure of.
  Guarded<std::vector<Clock::time_point>> times;
  server_.SetHandler([&](const httplib::Request&, httplib::Response& res) {
    size_t n = times.With([](auto& t) {
      t.push_back(Clock::now());
      return t.size();
    });
    // The first two calls get 409 and the third 200, so exactly three calls are expected.
    res.status = n < 3 ? 409 : 200;
    res.set_content(n < 3 ? R"({"message":"exists"})" : "{}", "application/json");
  });
  Context root = Context::Background().WithCancel();
  std::jthread task([&] { bus_->RegisterEventTypes(root); });
  ASSERT_TRUE(server_.WaitForRequests(3, 15s));
  task.join();
  auto t = times.With([](const auto& v) { return v; });
  ASSERT_EQ(t.size(), 3u);
  // Each gap is measured between arrivals at the server, again with 100 ms of slack.
  EXPECT_GE(t[1] - t[0], 900ms);
  EXPECT_GE(t[2] - t[1], 900ms);
  std::string line = "ERROR: Could not register event types: {\"message\":\"exists\"} (409 Conflict)\n";
  auto err = log_.Err();
  size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  // The search starts one character after the first hit, so it finds a second line and not the
  // same one again. Both refusals must be logged.
  EXPECT_NE(err.find(line, first + 1), std::string::npos) << err;
}

// No server can accept here, so the registration would go on without end; the test cancels it
// after the second logged failure.
TEST_F(MessageBusWrapperTest, RegistrationTransportErrorsAreLoggedAndRetried) {
  int port;
  {
    RecordingServer gone;
    port = gone.Port();
  }
  auto refused = Make("http://127.0.0.1:" + std::to_string(port));
  Context root = Context::Background().WithCancel();
  std::jthread task([&] { refused->RegisterEventTypes(root); });
  // Counts the log lines by their start. Two of them prove that a failed connection is tried again
  // and not given up.
  auto count = [&] {
    std::string err = log_.Err();
    size_t n = 0;
    for (size_t at = err.find("ERROR: Could not register event types: Post \""); at != std::string::npos;
         at = err.find("ERROR: Could not register event types: Post \"", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return count() >= 2; }, 15s)) << log_.Err();
  root.Cancel();
  task.join();
}

// Cancelling must cut the opening wait short: the thread ends before the second is over, and no
// request goes out.
TEST_F(MessageBusWrapperTest, CancellingDuringTheFirstSecondSendsNothing) {
  Context root = Context::Background().WithCancel();
  auto started = Clock::now();
  std::jthread task([&] { bus_->RegisterEventTypes(root); });
  root.Cancel();
  task.join();
  EXPECT_LT(Clock::now() - started, 900ms);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(MessageBusWrapperTest, CancellingAbortsARegistrationCallUnderWay) {
  testing::HangingServer hanging;
  auto bus = Make(hanging.URL());
  Context root = Context::Background().WithCancel();
  std::jthread task([&] { bus->RegisterEventTypes(root); });
  // Cancel comes only after the request has arrived, so it hits the call itself and not the wait
  // before it.
  ASSERT_TRUE(hanging.WaitForRequests(1, 10s));
  auto canceledAt = Clock::now();
  root.Cancel();
  task.join();
  EXPECT_LT(Clock::now() - canceledAt, 1s);
  // A call cut off by its own context is not a failure and leaves no line in the log.
  EXPECT_EQ(log_.Err(), "");
}

}  // namespace
}  // namespace halvo
