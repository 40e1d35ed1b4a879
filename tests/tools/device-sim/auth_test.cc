// The access token: required exactly on the backup service and the message
// bus, never on device info or WebDAV.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace halvo::device_sim::testing {
namespace {

class AuthTest : public SimTest {
 protected:
  void SetUp() override { StartSim([](Options& o) { o.accessToken = "tok-123"; }); }
};

// Sends six calls with six forms of the header, 36 requests in total, of which the 30 without the
// exact token must get 401.
TEST_F(AuthTest, GatewayRequestsNeedExactlyTheToken) {
  struct Case {
    const char* name;
    // Unset means that no header is sent, which differs from a header with an empty value.
    std::optional<std::string> authorization;
    int want;
  };
  const Case kCases[] = {
      {"no header", std::nullopt, 401},
      {"empty", "", 401},
      {"other token", "tok-124", 401},
      {"prefix of it", "tok-12", 401},
      {"with a scheme", "Bearer tok-123", 401},
      {"exact", "tok-123", 200},
  };
  struct Call {
    const char* method;
    const char* path;
    const char* body;
  };
  const Call kCalls[] = {
      {"POST", "/v2/files/client/c1/heartbeat", ""},
      {"GET", "/v2/files/backup/c1", ""},
      {"GET", "/v2/files/backup", ""},
      {"POST", "/v2/files/backup/c1?prepare_only=true", R"({"backup_folder_path": "/B", "client_folder_path": "/f"})"},
      {"POST", "/v2/message_bus/event/client/client:run_backup_begin", "{}"},
      {"POST", "/v2/message_bus/event_type", "[]"},
  };
  for (const auto& c : kCases) {
    for (const auto& call : kCalls) {
      SCOPED_TRACE(std::string(c.name) + ": " + call.method + " " + call.path);
      httplib::Headers headers;
      if (c.authorization) headers.emplace("Authorization", *c.authorization);
      auto a = Gateway(call.method, call.path, call.body, headers);
      EXPECT_EQ(a.status, c.want) << a.raw;
      if (c.want == 401) {
        // The raw text is compared, so a refusal can carry nothing beyond this message.
        EXPECT_EQ(a.raw, R"({"message":"unauthorized"})");
      }
    }
  }
  // The preparation call ran once per header form, and five of those six were refused. A refused
  // request that still had an effect under another folder would show up as a further record.
  EXPECT_EQ(Gateway("GET", "/v2/files/backup/c1", "", {{"Authorization", "tok-123"}}).body["data"].size(), 1u)
      << "only the authorized preparation made a record";
}

// A refused request's body is never read, so it must not be taken for the
// next request on the connection: the refusal closes it.
TEST_F(AuthTest, RefusalWithAnUnreadBodyEndsTheConnection) {
  // A raw socket shows what follows the first response on the same connection.
  RawSocket s(sim_->ports().gateway);
  ASSERT_TRUE(s.ok());
  const std::string body = R"({"in_progress":"true"})";
  s.Send("POST /v2/message_bus/event/client/client:run_backup_begin HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string refused = s.ReadResponse();
  EXPECT_EQ(StatusOf(refused), 401) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  // Had the server taken the unread JSON for a new request, its answer would appear here as
  // further text.
  EXPECT_EQ(s.ReadToEnd(), "") << "nothing more on the connection, no answer to the body";
}

// The simulator runs with the token configured in SetUp, yet neither request here names one.
TEST_F(AuthTest, DeviceInfoAndWebDavStayOpen) {
  EXPECT_EQ(Info("/").status, 200);
  EXPECT_EQ(StatusOf(Dav("PUT", "/f.txt", "x")), 201);
}

}  // namespace
}  // namespace halvo::device_sim::testing
