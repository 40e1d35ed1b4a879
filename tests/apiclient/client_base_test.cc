/*
 * Checks how an API client is put together from a server address and options, and how a call
 * passes through its editors to the sender. Options run in order on the client under construction,
 * then the address is completed with a slash; the first error ends construction. A call runs the
 * client's editors, then its own, on one request and hands it to the sender only if none failed. A
 * recording server stands at the other end, so the tests judge what arrived or that nothing did.
 */
#include "apiclient/client_base.h"

#include <gtest/gtest.h>

#include "apiclient/curl_doer.h"
#include "fakes/recording_server.h"

namespace halvo::apiclient {
namespace {

using testing::RecordingServer;

// Records the requests it is asked to send instead of sending them.
class RecordingDoer : public HttpRequestDoer {
 public:
  // Keeps a copy of the request as it is at this moment, so what the caller does with it
  // afterwards does not show in sent.
  Result<HttpResponse> Do(HttpRequest& req) override {
    sent.push_back(req);
    return HttpResponse{200, "200 OK", {}, ""};
  }
  std::vector<HttpRequest> sent;
};

// The server starts out empty and the first option fills it in, which works only because the slash
// is added after the options have run. Had it been added earlier, the first option would have seen
// "/" and the final address would lack it.
TEST(NewClientBaseTest, AppliesOptionsInOrderThenAppendsSlash) {
  std::vector<std::string> seen;
  auto client = NewClientBase("", {
                                      [&](ClientBase& c) -> Result<void> {
                                        seen.push_back("first saw '" + c.Server + "'");
                                        c.Server = "http://h:1/v2/message_bus";
                                        return Ok();
                                      },
                                      [&](ClientBase& c) -> Result<void> {
                                        seen.push_back("second saw '" + c.Server + "'");
                                        return Ok();
                                      },
                                  });
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Server, "http://h:1/v2/message_bus/");
  EXPECT_EQ(seen, (std::vector<std::string>{"first saw ''", "second saw 'http://h:1/v2/message_bus'"}));
  // No option named a sender, so the client falls back to the default one.
  EXPECT_EQ(client->Client, DefaultHttpClient());
}

// The address already ends in a slash and must not get a second one. The sender is compared as a
// pointer: the client has to use the given object itself.
TEST(NewClientBaseTest, KeepsAnExistingSlashAndAGivenSender) {
  auto doer = std::make_shared<RecordingDoer>();
  auto client = NewClientBase("http://h:1/", {WithHTTPClient(doer)});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Server, "http://h:1/");
  EXPECT_EQ(client->Client, doer);
}

// The error comes back as the option gave it, and the option after it is not run.
TEST(NewClientBaseTest, FirstFailingOptionAbortsConstruction) {
  bool laterRan = false;
  auto client = NewClientBase("http://h:1", {
                                                [](ClientBase&) -> Result<void> { return Error("bad option"); },
                                                [&](ClientBase&) -> Result<void> {
                                                  laterRan = true;
                                                  return Ok();
                                                },
                                            });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "bad option");
  EXPECT_FALSE(laterRan);
}

// Adds its name to a header, so the order of editors shows in the request.
RequestEditorFn Tagging(const std::string& name) {
  // The name is captured by value because the editor outlives this call. Each run appends to what
  // is there: after client1 and client2 the header reads "client1;client2;", and the first editor
  // starts from an empty text.
  return [name](const Context&, HttpRequest& req) -> Result<void> {
    req.SetHeader("X-Editors", req.Header("X-Editors").value_or("") + name + ";");
    return Ok();
  };
}

TEST(SendTest, ClientEditorsRunBeforeCallEditorsAndSeeTheCallContext) {
  RecordingServer server;
  auto doer = std::make_shared<CurlDoer>();
  // The sender is set between the two editors to show that other options do not disturb their
  // order.
  auto client = NewClientBase(server.URL(), {WithRequestEditorFn(Tagging("client1")), WithHTTPClient(doer),
                                             WithRequestEditorFn(Tagging("client2"))});
  ASSERT_TRUE(client);
  Context ctx = Context::Background().WithCancel();
  bool sawCallContext = false;
  RequestEditorFn checkCtx = [&](const Context& c, HttpRequest& req) -> Result<void> {
    // The request was made without a context, so both comparisons hold only if the call's context
    // is put into the request before the editors run, and not just passed beside it.
    sawCallContext = c.Token() == ctx.Token() && req.ctx.Token() == ctx.Token();
    return Ok();
  };
  // The server address ends in a slash by now, so the path is appended without one.
  auto url = client->Server + "backup";
  auto resp = Send(*client, ctx, NewRequest("GET", url), {Tagging("call1"), checkCtx, Tagging("call2")});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->statusCode, 200);
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Last().Header("X-Editors"), "client1;client2;call1;call2;");
  EXPECT_TRUE(sawCallContext);
}

TEST(SendTest, FailingEditorStopsTheCallBeforeSending) {
  struct Case {
    const char* name;
    bool clientEditorFails;
  };
  // In the first case the failing editor belongs to the client and the later one to the call, so
  // the error has to stop both lists. In the second they stand in the same list. The server is new
  // for each case, so its count starts at zero.
  const Case kCases[] = {{"client editor", true}, {"call editor", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    bool laterRan = false;
    RequestEditorFn failing = [](const Context&, HttpRequest&) -> Result<void> { return Error("no token"); };
    RequestEditorFn later = [&](const Context&, HttpRequest&) -> Result<void> {
      laterRan = true;
      return Ok();
    };
    std::vector<ClientOption> options;
    if (c.clientEditorFails) options.push_back(WithRequestEditorFn(failing));
    auto client = NewClientBase(server.URL(), options);
    ASSERT_TRUE(client);
    std::vector<RequestEditorFn> callEditors;
    if (!c.clientEditorFails) callEditors.push_back(failing);
    callEditors.push_back(later);
    auto resp = Send(*client, Context::Background(), NewRequest("GET", client->Server), callEditors);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "no token");
    EXPECT_FALSE(laterRan);
    EXPECT_EQ(server.RequestCount(), 0u);
  }
}

TEST(NewRequestTest, ContentTypeOnlyWhenGiven) {
  auto withType = NewRequest("POST", "http://h/", "{}", "application/json");
  EXPECT_EQ(withType.Header("content-type"), "application/json");
  auto without = NewRequest("POST", "http://h/");
  // The header has to be absent, not present with an empty value.
  EXPECT_FALSE(without.Header("Content-Type"));
}

}  // namespace
}  // namespace halvo::apiclient
