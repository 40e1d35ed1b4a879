/*
 * Exercises the drive's description and health calls against a local recording server. The service
 * and the client with responses share the fixture's HTTP doer and differ in how they are built. A
 * test scripts an answer, makes the call and then checks both the recorded request and the decoded
 * result. Further tests pin down the error texts for badly typed fields and the order in which
 * request editors run.
 */
#include "device/orvane_drive/client.h"

#include <gtest/gtest.h>

#include "apiclient/curl_doer.h"
#include "device/orvane_drive/orvane_drive_service.h"
#include "fakes/recording_server.h"

namespace halvo::orvane_drive {
namespace {

using testing::RecordingServer;

class OrvaneDriveTest : public ::testing::Test {
 protected:
  // Reports a failure with EXPECT because the ASSERT macros return without a value and need a void
  // function. The caller therefore gets nullptr on failure and has to check it before use.
  std::shared_ptr<OrvaneDriveService> Service(const std::string& url) {
    auto service = NewOrvaneDriveService(url, {apiclient::WithHTTPClient(doer_)});
    EXPECT_TRUE(service) << service.error().text();
    return service ? *service : nullptr;
  }

  Context ctx_ = Context::Background();
  // Outlives doer_, which is declared after it and so destroyed first.
  RecordingServer server_;
  std::shared_ptr<apiclient::CurlDoer> doer_ = std::make_shared<apiclient::CurlDoer>();
};

TEST_F(OrvaneDriveTest, GetDriveInfoAsksForTheRootPath) {
  // With or without the final slash in the address, the request must be for "/", neither empty nor
  // "//".
  for (std::string suffix : {"", "/"}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    auto service = Service(server_.URL() + suffix);
    ASSERT_TRUE(service);
    // The charset parameter after the media type must not keep the answer out of the JSON slot.
    server_.Answer(200, "application/json; charset=utf-8", R"({"hash":"abc","port":80})");
    auto info = service->GetDriveInfoWithResponse(ctx_);
    ASSERT_TRUE(info) << info.error().text();
    auto got = server_.Last();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/");
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(info->StatusCode(), 200);
    ASSERT_TRUE(info->JSON200);
    EXPECT_EQ(info->JSON200->Hash, "abc");
    EXPECT_EQ(info->JSON200->Port, 80);
    // A key missing from the answer leaves its field unset and is no error.
    EXPECT_FALSE(info->JSON200->DeviceName);
  }
}

TEST_F(OrvaneDriveTest, NewClientAppendsTheSlashOnce) {
  for (std::string suffix : {"", "/"}) {
    auto client = NewClient(server_.URL() + suffix, {apiclient::WithHTTPClient(doer_)});
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->Base().Server, server_.URL() + "/");
  }
}

TEST_F(OrvaneDriveTest, AnswersBySlot) {
  auto service = Service(server_.URL());
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    bool want200;
    bool want500;
    std::string wantStatus;
  };
  // A slot is filled only when both status and content type match. The first case also carries an
  // unknown key, "extra", which is ignored; 503 has no slot, so its JSON is kept only as Body.
  const Case kCases[] = {
      {"full description", 200, "application/json",
       R"({"device_name":"d","devicemodel":"m","hash":"h","initialized":true,"lan_ipv4":["10.0.0.2"],"os_version":"1","port":9527,"extra":1})",
       true, false, "200 OK"},
      {"503 with JSON body leaves both slots empty", 503, "application/json", R"({"message":"x"})", false, false,
       "503 Service Unavailable"},
      {"500 with message", 500, "application/json", R"({"message":"x"})", false, true, "500 Internal Server Error"},
      {"200 as text", 200, "text/plain", "abc", false, false, "200 OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.status, c.contentType, c.body);
    auto info = service->GetDriveInfoWithResponse(ctx_);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->JSON200.has_value(), c.want200);
    EXPECT_EQ(info->JSON500.has_value(), c.want500);
    EXPECT_EQ(info->Status(), c.wantStatus);
    EXPECT_EQ(info->Body, c.body);
  }
  // The loop above checks only which slot is filled; these two answers check the decoded values.
  server_.Answer(500, "application/json", R"({"message":"x"})");
  EXPECT_EQ(service->GetDriveInfoWithResponse(ctx_)->JSON500->Message, "x");
  server_.Answer(200, "application/json",
                 R"({"device_name":"d","devicemodel":"m","hash":"h","initialized":true,"lan_ipv4":["10.0.0.2"],"os_version":"1","port":9527})");
  // The values follow the field order of DriveInfo, and comparing the whole record also catches a
  // value stored in the wrong field.
  DriveInfo want{"d", "m", "h", true, std::vector<std::string>{"10.0.0.2"}, "1", 9527};
  EXPECT_EQ(*service->GetDriveInfoWithResponse(ctx_)->JSON200, want);
}

TEST_F(OrvaneDriveTest, BadDescriptionIsAnError) {
  auto service = Service(server_.URL());
  ASSERT_TRUE(service);
  struct Case {
    const char* body;
    const char* want;
  };
  // Nothing is converted: the text "80" is no port, 1.5 is not rounded and the text "true" is no
  // boolean. The last two cases are valid JSON but no object, so the error has no field name in
  // front.
  const Case kCases[] = {
      {"not json",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {R"({"hash":5})", "decode JSON: \"hash\": expected a text, got number"},
      {R"({"port":"80"})", "decode JSON: \"port\": expected an integer, got string"},
      {R"({"port":1.5})", "decode JSON: \"port\": expected an integer, got number"},
      {R"({"lan_ipv4":"10.0.0.2"})", "decode JSON: \"lan_ipv4\": expected an array, got string"},
      {R"({"initialized":"true"})", "decode JSON: \"initialized\": expected a boolean, got string"},
      {"[]", "decode JSON: expected an object, got array"},
      {"null", "decode JSON: expected an object, got null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    server_.Answer(200, "application/json", c.body);
    auto info = service->GetDriveInfoWithResponse(ctx_);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().text(), c.want);
  }
}

TEST_F(OrvaneDriveTest, HealthOperationsReturnTheRawAnswer) {
  auto client = NewClientWithResponses(server_.URL(), {apiclient::WithHTTPClient(doer_)});
  ASSERT_TRUE(client);
  // The handler answers with the path it was asked for, so the body of each answer shows which
  // path the operation used.
  server_.SetHandler([](const httplib::Request& req, httplib::Response& res) { res.set_content(req.path, "text/plain"); });
  auto& raw = (*client)->Raw();
  EXPECT_EQ(raw.GetHealthlogs(ctx_)->body, "/health/logs");
  EXPECT_EQ(raw.GetHealthPorts(ctx_)->body, "/health/ports");
  EXPECT_EQ(raw.GetHealthServices(ctx_)->body, "/health/services");
}

TEST_F(OrvaneDriveTest, EditorsClientFirstAndAFailingOneSendsNothing) {
  std::string order;
  auto tag = [&](const char* name) -> RequestEditorFn {
    // name is captured by value because the parameter is gone once tag() returns; order is
    // captured by reference and must outlive the client that keeps the editor.
    return [&order, name](const Context&, HttpRequest&) -> Result<void> {
      order += name;
      return Ok();
    };
  };
  auto client = NewClientWithResponses(server_.URL(), {apiclient::WithHTTPClient(doer_), apiclient::WithRequestEditorFn(tag("c"))});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->GetDriveInfoWithResponse(ctx_, {tag("1")}));
  EXPECT_EQ(order, "c1");
  RequestEditorFn failing = [](const Context&, HttpRequest&) -> Result<void> { return Error("denied"); };
  // The client's own editor runs first and makes the order "c1c". The failing one then ends the
  // call, so "2" is not added and the request count stays at the 1 of the first call.
  auto failed = (*client)->GetDriveInfoWithResponse(ctx_, {failing, tag("2")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "denied");
  EXPECT_EQ(order, "c1c");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

}  // namespace
}  // namespace halvo::orvane_drive
