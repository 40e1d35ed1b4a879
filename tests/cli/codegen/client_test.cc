/*
 * Drives the HTTP client against a recording server on the local machine and checks both
 * directions of each call. Going out, the server's record shows the method, path, query, headers
 * and body that were sent. Coming back, a canned answer shows which typed slot is filled, when
 * only the raw body is kept and when the call itself fails. The remaining tests cover request
 * editors, unusable service addresses and construction options that fail.
 */
#include "cli/codegen/client.h"

#include <gtest/gtest.h>

#include "apiclient/curl_doer.h"
#include "fakes/recording_server.h"

namespace halvo::codegen {
namespace {

using testing::RecordingServer;

class CodegenClientTest : public ::testing::Test {
 protected:
  // Adds the shared doer after the caller's options, so requests from these clients go out through
  // one object. A construction error is recorded as a test failure and turned into null, which
  // lets the calling test stop at its own assertion.
  std::unique_ptr<ClientWithResponses> Make(const std::string& server, std::vector<ClientOption> options = {}) {
    options.push_back(apiclient::WithHTTPClient(doer_));
    auto client = NewClientWithResponses(server, std::move(options));
    EXPECT_TRUE(client) << client.error().text();
    return client ? std::move(*client) : nullptr;
  }

  Context ctx_ = Context::Background();
  RecordingServer server_;
  // After the server: closed first, so no kept-alive connection delays its stop.
  std::shared_ptr<apiclient::CurlDoer> doer_ = std::make_shared<apiclient::CurlDoer>();
};

TEST(CodegenURLTest, EveryCallLandsBelowTheServicePath) {
  struct Case {
    const char* name;
    std::string suffix;
    std::string prefix;
  };
  // A base path is kept and a trailing slash makes no difference: "/x" and "/x/" both lead to
  // "/x/backup". The service path must be extended, not replaced, by the path of the call.
  const Case kCases[] = {{"no path", "", ""}, {"slash", "/", ""}, {"base path", "/x", "/x"}, {"base path slash", "/x/", "/x"}};
  Context ctx = Context::Background();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // With a server for each case the record holds just the four calls below, so they can be
    // checked by index.
    RecordingServer server;
    auto doer = std::make_shared<apiclient::CurlDoer>();
    auto client = NewClientWithResponses(server.URL() + c.suffix, {apiclient::WithHTTPClient(doer)});
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->GetBackupsWithResponse(ctx, {}));
    ASSERT_TRUE((*client)->StartBackupWithResponse(ctx, FolderBackup{}));
    ASSERT_TRUE((*client)->StopBackupWithResponse(ctx, {"/a"}));
    ASSERT_TRUE((*client)->UpdateAccessTokenWithResponse(ctx, {"t"}));
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].method + " " + got[0].target, "GET " + c.prefix + "/backup");
    EXPECT_EQ(got[1].method + " " + got[1].target, "POST " + c.prefix + "/backup");
    EXPECT_EQ(got[2].method + " " + got[2].target, "DELETE " + c.prefix + "/backup?client_folder_path=%2Fa");
    EXPECT_EQ(got[3].method + " " + got[3].target, "PUT " + c.prefix + "/device/auth");
    doer.reset();
    client->reset();
  }
}

TEST_F(CodegenClientTest, QueryParameters) {
  auto client = Make(server_.URL());
  ASSERT_TRUE(client);
  // Without a value for `full` there is no query at all, not even a question mark. An explicit
  // false is still sent, which keeps "not given" and "false" apart for the server.
  ASSERT_TRUE(client->GetBackupsWithResponse(ctx_, {}));
  EXPECT_EQ(server_.Last().target, "/backup");
  ASSERT_TRUE(client->GetBackupsWithResponse(ctx_, {false}));
  EXPECT_EQ(server_.Last().Query(), "full=false");
  ASSERT_TRUE(client->GetBackupsWithResponse(ctx_, {true}));
  EXPECT_EQ(server_.Last().Query(), "full=true");

  struct Case {
    std::string path;
    std::string wantQuery;
  };
  // The query uses form encoding: a space becomes a plus, so a real plus has to become %2B or it
  // would be read back as a space. The ampersand and equals sign are escaped to stay inside the
  // value, and letters outside ASCII are escaped byte by byte in UTF-8. An empty path still sends
  // its key.
  const Case kCases[] = {
      {"/home/u/My Docs/\xC3\xA4+\xC3\xB6&x=1", "client_folder_path=%2Fhome%2Fu%2FMy+Docs%2F%C3%A4%2B%C3%B6%26x%3D1"},
      {"", "client_folder_path="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(client->StopBackupWithResponse(ctx_, {c.path}));
    auto got = server_.Last();
    EXPECT_EQ(got.Query(), c.wantQuery);
    // The round trip matters as much as the spelling: once decoded by the server, there is one
    // parameter and it equals the path given.
    ASSERT_EQ(got.params.count("client_folder_path"), 1u);
    EXPECT_EQ(got.params.find("client_folder_path")->second, c.path);
  }
}

TEST_F(CodegenClientTest, Bodies) {
  auto client = Make(server_.URL());
  ASSERT_TRUE(client);
  // The two folder paths are written even when empty, while the history flag is left out until it
  // is set. The exact comparison also fixes the order of the keys.
  ASSERT_TRUE(client->StartBackupWithResponse(ctx_, FolderBackup{}));
  EXPECT_EQ(server_.Last().body, R"({"backup_folder_path":"","client_folder_path":""})");
  EXPECT_EQ(server_.Last().Header("Content-Type"), "application/json");

  FolderBackup b;
  b.ClientFolderPath = "/home/u/docs";
  b.BackupFolderPath = "/DATA/Backup";
  b.KeepHistoryCopy = true;
  ASSERT_TRUE(client->StartBackupWithResponse(ctx_, b));
  EXPECT_EQ(server_.Last().body,
            R"({"backup_folder_path":"/DATA/Backup","client_folder_path":"/home/u/docs","keep_history_copy":true})");

  ASSERT_TRUE(client->UpdateAccessTokenWithResponse(ctx_, {"tok\"en"}));
  EXPECT_EQ(server_.Last().body, R"({"token":"tok\"en"})");
  EXPECT_EQ(server_.Last().Header("Content-Type"), "application/json");

  // The raw call takes the content type and the bytes as they are, with no JSON encoding on the
  // way.
  auto raw = client->Raw().StartBackupWithBody(ctx_, "text/x-test", "raw bytes");
  ASSERT_TRUE(raw);
  EXPECT_EQ(server_.Last().body, "raw bytes");
  EXPECT_EQ(server_.Last().Header("Content-Type"), "text/x-test");
}

TEST_F(CodegenClientTest, AnswersAreSortedIntoSlots) {
  auto client = Make(server_.URL());
  ASSERT_TRUE(client);

  server_.Answer(200, "application/json", R"({"data":[{"client_folder_path":"/a","backup_folder_path":"/b","paused":true}]})");
  auto list = client->GetBackupsWithResponse(ctx_, {});
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(list->JSON200 && list->JSON200->Data);
  ASSERT_EQ(list->JSON200->Data->size(), 1u);
  EXPECT_EQ((*list->JSON200->Data)[0].ClientFolderPath, "/a");
  EXPECT_EQ((*list->JSON200->Data)[0].Paused, true);
  EXPECT_EQ(list->Status(), "200 OK");

  // The content type decides whether decoding is tried. A plain text 200 is a successful call with
  // an empty slot, and the text stays available in Body.
  server_.Answer(200, "text/plain", "hello");
  list = client->GetBackupsWithResponse(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->JSON200);
  EXPECT_EQ(list->Body, "hello");

  // The status picks the slot: a 400 fills JSON400 and leaves JSON200 empty. An error status from
  // the server is still a successful call, so callers have to look at the slots or the status.
  server_.Answer(400, "application/json", R"({"message":"folder does not exist"})");
  auto start = client->StartBackupWithResponse(ctx_, FolderBackup{});
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->JSON200);
  ASSERT_TRUE(start->JSON400);
  EXPECT_EQ(start->JSON400->Message, "folder does not exist");
  EXPECT_EQ(start->Status(), "400 Bad Request");

  // Parameters after the media type, such as a charset, must not keep the body from being decoded.
  server_.Answer(404, "application/json; charset=utf-8", R"({"message":"not found"})");
  auto stop = client->StopBackupWithResponse(ctx_, {"/a"});
  ASSERT_TRUE(stop);
  ASSERT_TRUE(stop->JSON404);
  EXPECT_EQ(stop->StatusCode(), 404);

  // A status with no slot of its own is not forced into another one, not even JSON500. The caller
  // finds the answer in Body.
  server_.Answer(502, "application/json", R"({"message":"proxy"})");
  auto token = client->UpdateAccessTokenWithResponse(ctx_, {"t"});
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->JSON200);
  EXPECT_FALSE(token->JSON500);
  EXPECT_EQ(token->Body, R"({"message":"proxy"})");
}

// When status and content type call for decoding, a body that does not fit is an error of the
// whole call, so it cannot be mistaken for an empty answer. The message names the keys from the
// outside in, as in "data" and then "client_folder_path".
TEST_F(CodegenClientTest, UndecodableDocumentedAnswerFailsTheCall) {
  auto client = Make(server_.URL());
  ASSERT_TRUE(client);
  struct Case {
    const char* body;
    const char* want;
  };
  const Case kCases[] = {
      {"not json",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
      {R"({"data":"x"})", "decode JSON: \"data\": expected an array, got string"},
      {R"({"data":[{"client_folder_path":5}]})",
       "decode JSON: \"data\": \"client_folder_path\": expected a text, got number"},
      {R"({"message":1})", "decode JSON: \"message\": expected a text, got number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    server_.Answer(200, "application/json", c.body);
    auto r = client->GetBackupsWithResponse(ctx_, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(CodegenClientTest, ClientEditorsRunBeforeCallEditors) {
  // Appends its name to what the header already holds, so the final value spells the order in
  // which the editors ran.
  auto tag = [](std::string name) -> RequestEditorFn {
    return [name](const Context&, HttpRequest& req) -> Result<void> {
      req.SetHeader("X-Order", req.Header("X-Order").value_or("") + name);
      return Ok();
    };
  };
  auto client = Make(server_.URL(), {apiclient::WithRequestEditorFn(tag("c"))});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetBackupsWithResponse(ctx_, {}, {tag("1"), tag("2")}));
  EXPECT_EQ(server_.Last().Header("X-Order"), "c12");

  // An editor's error ends the call before anything is sent: the server's count stays at the 1
  // request made above.
  RequestEditorFn failing = [](const Context&, HttpRequest&) -> Result<void> { return Error("editor failed"); };
  auto failed = client->StopBackupWithResponse(ctx_, {"/a"}, {failing});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "editor failed");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(CodegenClientTest, BadServiceURLOrNoServiceIsAnError) {
  // Construction accepts the malformed address, and the error appears on the first call, when the
  // address is parsed. The quoted text ends in a slash because one is added to the service address
  // beforehand.
  auto bad = Make("localhost 3721");
  ASSERT_TRUE(bad);
  auto r = bad->GetBackupsWithResponse(ctx_, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("parse \"localhost 3721/\""), std::string::npos) << r.error().text();

  int port;
  {
    RecordingServer gone;  // a port that was just free and is closed again
    port = gone.Port();
  }
  auto refusing = Make("http://127.0.0.1:" + std::to_string(port));
  auto refused = refusing->UpdateAccessTokenWithResponse(ctx_, {"t"});
  ASSERT_FALSE(refused);
  // A refused connection names the method and the address. The comparison stops before the port,
  // which is picked at run time.
  EXPECT_NE(refused.error().text().find("Put \"http://127.0.0.1:"), std::string::npos) << refused.error().text();
}

// An option that fails makes construction fail, with the option's own error handed on unchanged.
TEST(CodegenConstructionTest, FailingOptionIsReturned) {
  auto client = NewClientWithResponses("http://h", {[](apiclient::ClientBase&) -> Result<void> { return Error("x"); }});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "x");
}

}  // namespace
}  // namespace halvo::codegen
