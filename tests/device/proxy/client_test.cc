/*
 * Tests the folder backup and heartbeat client at three levels. Requests are compared as recorded
 * by a local server, covering paths, queries, escaping, bodies and headers. Requests that are
 * built but not sent show the largest answer each will accept, which for a backup run depends on
 * the size of its inventory. Scripted answers show how status and content type select a typed
 * slot, and which bodies fail the call. Most tests get their client from Make(), which points it
 * at the fixture's server below the base path.
 */
#include "device/proxy/client.h"

#include <gtest/gtest.h>

#include "apiclient/answer_limits.h"
#include "apiclient/curl_doer.h"
#include "fakes/recording_server.h"

namespace halvo::proxy {
namespace {

using testing::RecordingServer;

// Holds one server and one HTTP doer for each test; the server is declared first and so destroyed
// after the doer.
class ProxyClientTest : public ::testing::Test {
 protected:
  // Returns nullptr after recording the failure, since ASSERT cannot be used in a function that
  // returns a value. Callers check the pointer before using it.
  std::shared_ptr<ClientWithResponses> Make(const std::string& server) {
    auto client = NewClientWithResponses(server, {apiclient::WithHTTPClient(doer_)});
    EXPECT_TRUE(client) << client.error().text();
    return client ? *client : nullptr;
  }
  // Calls every operation once with client ID `id`.
  void CallAll(ClientWithResponsesInterface& c, const std::string& id) {
    EXPECT_TRUE(c.GetAllFolderBackupsWithResponse(ctx_));
    EXPECT_TRUE(c.DeleteFolderBackupWithResponse(ctx_, id, {"/a"}));
    EXPECT_TRUE(c.GetFolderBackupsByClientIDWithResponse(ctx_, id, {}));
    EXPECT_TRUE(c.RunFolderBackupWithResponse(ctx_, id, {true}, FolderBackup{}));
    EXPECT_TRUE(c.RunFolderBackupWithBodyWithResponse(ctx_, id, {}, "text/x", "raw"));
    EXPECT_TRUE(c.CompleteFolderBackupWithResponse(ctx_, id, {"/a", false}));
    EXPECT_TRUE(c.GetHeartbeatWithResponse(ctx_, id));
    EXPECT_TRUE(c.SendHeartbeatWithResponse(ctx_, id));
  }
  // Lists the requests in order of arrival, which is what ties them to the order of calls in
  // CallAll().
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& r : server_.Requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  Context ctx_ = Context::Background();
  RecordingServer server_;
  std::shared_ptr<apiclient::CurlDoer> doer_ = std::make_shared<apiclient::CurlDoer>();
};

TEST_F(ProxyClientTest, RequestURLsBelowTheBasePathWithAndWithoutSlash) {
  // One line for each call in CallAll(), in its order. A parameter that is set to false is still
  // sent, as in "success=false", while an unset one is left out: the fifth call passes {} and has
  // no "prepare_only".
  const std::vector<std::string> kWant = {
      "GET /v2/files/backup",
      "DELETE /v2/files/backup/c1?client_folder_path=%2Fa",
      "GET /v2/files/backup/c1",
      "POST /v2/files/backup/c1?prepare_only=true",
      "POST /v2/files/backup/c1",
      "PUT /v2/files/backup/c1?client_folder_path=%2Fa&success=false",
      "GET /v2/files/client/c1/heartbeat",
      "POST /v2/files/client/c1/heartbeat",
  };
  auto plain = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(plain);
  CallAll(*plain, "c1");
  EXPECT_EQ(Lines(), kWant);

  // The first server already holds eight requests, so the second base address gets a server with
  // an empty record.
  RecordingServer second;
  auto doer = std::make_shared<apiclient::CurlDoer>();
  auto slash = NewClientWithResponses(second.URL() + "/v2/files/", {apiclient::WithHTTPClient(doer)});
  ASSERT_TRUE(slash);
  CallAll(**slash, "c1");
  std::vector<std::string> lines;
  for (const auto& r : second.Requests()) lines.push_back(r.method + " " + r.target);
  EXPECT_EQ(lines, kWant);
  doer.reset();
  slash->reset();
}

// Each request says how much answer it takes: a record's worth, the whole
// folder table, or for a server check as much as its inventories can call for.
TEST_F(ProxyClientTest, RequestsCarryTheirAnswerLimits) {
  // The requests are only built here, never sent, so nothing has to listen at this address.
  const std::string server = "http://device:1/v2/files/";
  // 1 << 20 is 1048576 bytes (1 MiB), and 256 << 20 below is 268435456 bytes (256 MiB).
  const size_t kRecord = size_t{1} << 20;
  const size_t kMax = size_t{256} << 20;
  struct Case {
    const char* name;
    Result<HttpRequest> req;
    size_t want;
  };
  const std::string smallInventory(1000, 'i');
  const std::string bigInventory(64 << 20, 'i');
  // The limit of a run follows the size of the body that is sent: the preparation is measured by
  // its encoded record, the small check by its 1000 bytes. For the 64 MiB inventory the computed
  // need is far above the maximum, so the maximum applies.
  const Case kCases[] = {
      {"all folder backups", NewGetAllFolderBackupsRequest(server), kMax},
      {"folder backups of the client", NewGetFolderBackupsByClientIDRequest(server, "c1", {}), kMax},
      {"delete", NewDeleteFolderBackupRequest(server, "c1", {"/a"}), kRecord},
      {"complete", NewCompleteFolderBackupRequest(server, "c1", {"/a", true}), kRecord},
      {"get heartbeat", NewGetHeartbeatRequest(server, "c1"), kRecord},
      {"send heartbeat", NewSendHeartbeatRequest(server, "c1"), kRecord},
      {"preparation", NewRunFolderBackupRequest(server, "c1", {true}, FolderBackup{}),
       apiclient::InventoryAnswerBytes(EncodeFolderBackup(FolderBackup{}).size())},
      {"small server check",
       NewRunFolderBackupRequestWithBody(server, "c1", {false}, "application/json", smallInventory),
       apiclient::InventoryAnswerBytes(1000)},
      {"big server check", NewRunFolderBackupRequestWithBody(server, "c1", {false}, "application/json", bigInventory),
       kMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request is held in a Result, so a failed build is reported here before its limit is
    // read.
    ASSERT_TRUE(c.req) << c.req.error().text();
    EXPECT_EQ(c.req->maxAnswerBytes, c.want);
  }
  EXPECT_LT(apiclient::InventoryAnswerBytes(100), kRecord + 64 * 1024) << "a preparation takes about a record";
}

TEST(AnswerLimitsTest, InventoryAnswersGrowWithTheInventoryUpToTheMaximum) {
  const size_t kMax = size_t{256} << 20;
  size_t last = 0;
  // The sizes must rise, because each limit is compared with the one before. Once 1 << 30 has
  // reached the maximum, SIZE_MAX must reach it too, so a calculation that wrapped around to a
  // small limit would fail.
  for (size_t bytes : {size_t{0}, size_t{29}, size_t{1000}, size_t{100000}, size_t{1} << 20, size_t{8} << 20,
                       size_t{1} << 30, SIZE_MAX}) {
    SCOPED_TRACE(bytes);
    // The lower bound below counts one file for every 29 bytes sent. For 1000 bytes that is 34
    // files, so 34 * 4096 + 1048576 = 1187840 bytes; 28 bytes or fewer leave just the 1 MiB base.
    size_t limit = apiclient::InventoryAnswerBytes(bytes);
    EXPECT_GE(limit, last);
    EXPECT_LE(limit, kMax);
    // Every file sent may come back with a destination path of PATH_MAX bytes.
    EXPECT_GE(limit, std::min(kMax, (size_t{1} << 20) + bytes / 29 * 4096));
    last = limit;
  }
  // 8 MiB of inventory stands for 289262 files at 29 bytes each, which at 4096 bytes apiece is
  // over 1 GiB and so is cut to the maximum.
  EXPECT_EQ(apiclient::InventoryAnswerBytes(size_t{8} << 20), kMax);
}

TEST_F(ProxyClientTest, ClientIDIsOnePathSegment) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);
  // In a path a space becomes %20, not the "+" used in queries, and a colon stays as it is.
  ASSERT_TRUE(client->SendHeartbeatWithResponse(ctx_, "a/b c:d"));
  EXPECT_EQ(server_.Last().target, "/v2/files/client/a%2Fb%20c:d/heartbeat");
  // A bare ".." segment means the parent directory and may be resolved away before the request is
  // sent; escaped, it stays an ordinary ID.
  ASSERT_TRUE(client->GetFolderBackupsByClientIDWithResponse(ctx_, "..", {}));
  EXPECT_EQ(server_.Last().target, "/v2/files/backup/%2E%2E");
}

TEST_F(ProxyClientTest, FolderPathsSurviveTheQuery) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);
  // Contains what a query can damage: slashes, spaces, an "&" that would split the value in two,
  // and a letter that takes two bytes in UTF-8 (%C3%9C).
  const std::string kPath = "/Users/Ulno/My Documents/Übersicht & Co";
  ASSERT_TRUE(client->CompleteFolderBackupWithResponse(ctx_, "c1", {kPath, true}));
  auto got = server_.Last();
  EXPECT_EQ(got.Query(), "client_folder_path=%2FUsers%2FUlno%2FMy+Documents%2F%C3%9Cbersicht+%26+Co&success=true");
  // The server's decoded view must give back one parameter with the original text, so the escaping
  // is checked from both ends.
  ASSERT_EQ(got.params.count("client_folder_path"), 1u);
  EXPECT_EQ(got.params.find("client_folder_path")->second, kPath);
  EXPECT_EQ(got.params.find("success")->second, "true");
  EXPECT_EQ(got.body, "");
}

TEST_F(ProxyClientTest, RunFolderBackupSendsTheRecordAsJSON) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);
  FolderBackup b;
  b.BackupFolderPath = "/DATA/Backup";
  b.ClientFolderPath = "/home/u";
  // Given in the order z, a, but expected as a, z: the keys are sorted in the body. Fields of the
  // record that are not set do not appear there.
  b.ClientFolderFileSizes = FileSizeMap{{"z", 1}, {"a", 2}};
  ASSERT_TRUE(client->RunFolderBackupWithResponse(ctx_, "c1", {false}, b, {}));
  auto got = server_.Last();
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Query(), "prepare_only=false");
  EXPECT_EQ(got.body, R"({"backup_folder_path":"/DATA/Backup","client_folder_file_sizes":{"a":2,"z":1},"client_folder_path":"/home/u"})");
}

TEST_F(ProxyClientTest, AnswersAreSortedByStatusAndContentType) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);

  server_.Answer(200, "application/json; charset=utf-8",
                 R"({"data":{"backup_folder_path":"/d","client_folder_file_transfer_list":{"a":"/dav/a"},"transfer_port":"8081"},"message":"ok"})");
  auto run = client->RunFolderBackupWithResponse(ctx_, "c1", {false}, FolderBackup{});
  ASSERT_TRUE(run) << run.error().text();
  // Both the slot and the data inside it are optional, so each is checked before the lines below
  // reach through them.
  ASSERT_TRUE(run->JSON200 && run->JSON200->Data);
  EXPECT_EQ(run->JSON200->Data->BackupFolderPath, "/d");
  EXPECT_EQ(run->JSON200->Data->ClientFolderFileTransferList, (FileTransferList{{"a", "/dav/a"}}));
  EXPECT_EQ(run->JSON200->Data->TransferPort, "8081");
  EXPECT_EQ(run->JSON200->Message, "ok");

  server_.Answer(200, "text/plain", "hello");
  run = client->RunFolderBackupWithResponse(ctx_, "c1", {}, FolderBackup{});
  ASSERT_TRUE(run);
  // The content type decides: the same status with plain text fills no slot, and the answer is
  // left in Body.
  EXPECT_FALSE(run->JSON200);
  EXPECT_EQ(run->Body, "hello");

  server_.Answer(400, "application/json", R"({"message":"bad folder"})");
  run = client->RunFolderBackupWithResponse(ctx_, "c1", {}, FolderBackup{});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->JSON400);
  EXPECT_EQ(run->JSON400->Message, "bad folder");
  EXPECT_EQ(run->Status(), "400 Bad Request");

  server_.Answer(401, "application/json", R"({"message":"no token"})");
  auto beat = client->SendHeartbeatWithResponse(ctx_, "c1");
  // A refused heartbeat is not a failed call; the caller learns of it from the status code and can
  // still read the body.
  ASSERT_TRUE(beat);
  EXPECT_FALSE(beat->JSON200);
  EXPECT_EQ(beat->StatusCode(), 401);
  EXPECT_EQ(beat->Body, R"({"message":"no token"})");

  server_.Answer(200, "application/json", R"({"data":[{"client_folder_path":"/a","backup_folder_size":5,"last_backup_time":1700000000}]})");
  auto list = client->GetFolderBackupsByClientIDWithResponse(ctx_, "c1", {});
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_TRUE(list->JSON200 && list->JSON200->Data);
  // Asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(list->JSON200->Data->size(), 1u);
  EXPECT_EQ((*list->JSON200->Data)[0].BackupFolderSize, 5);

  // An empty object is a valid answer: the slot is filled and its message is unset. An empty body
  // with a JSON content type fails the call instead, as the decoding test below shows.
  server_.Answer(404, "application/json", R"({})");
  auto done = client->CompleteFolderBackupWithResponse(ctx_, "c1", {"/a", true});
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->JSON404);
  EXPECT_FALSE(done->JSON404->Message);

  // Here the data is an object that maps a key to a list of backups, unlike the plain list
  // returned for a single client.
  server_.Answer(200, "application/json", R"({"data":{"k":[{"client_folder_path":"/a"}]}})");
  auto all = client->GetAllFolderBackupsWithResponse(ctx_);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_TRUE(all->JSON200 && all->JSON200->Data);
  EXPECT_EQ(all->JSON200->Data->at("k").at(0).ClientFolderPath, "/a");
}

TEST_F(ProxyClientTest, DocumentedAnswerThatDoesNotDecodeFailsTheCall) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;
  };
  // Error statuses are decoded as strictly as 200: a number as message fails the call on 500, and
  // so does an empty body on 400. Nested errors name each level, such as "data" and then
  // "backup_folder_size".
  const Case kCases[] = {
      {"not JSON", 200, "<html>oops</html>",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'"},
      {"data as text", 200, R"({"data":"x"})", "decode JSON: \"data\": expected an object, got string"},
      {"data as list", 200, R"({"data":[]})", "decode JSON: \"data\": expected an object, got array"},
      {"size as text", 200, R"({"data":{"backup_folder_size":"12"}})",
       "decode JSON: \"data\": \"backup_folder_size\": expected an integer, got string"},
      {"message as number on 500", 500, R"({"message":5})", "decode JSON: \"message\": expected a text, got number"},
      {"empty body", 400, "",
       "decode JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.status, "application/json", c.body);
    auto run = client->RunFolderBackupWithResponse(ctx_, "c1", {}, FolderBackup{});
    // The call reports the decoding error in place of the answer, so the caller gets no status
    // code either.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), c.want);
  }
}

TEST_F(ProxyClientTest, PerCallEditorAddsTheToken) {
  auto client = Make(server_.URL() + "/v2/files");
  ASSERT_TRUE(client);
  // Passed with a single call, the editor changes that request alone. The second heartbeat below
  // goes through the same client and must carry no token, so nothing is kept between calls.
  RequestEditorFn auth = [](const Context&, HttpRequest& req) -> Result<void> {
    req.SetHeader("Authorization", "tok");
    return Ok();
  };
  ASSERT_TRUE(client->SendHeartbeatWithResponse(ctx_, "c1", {auth}));
  EXPECT_EQ(server_.Last().Header("Authorization"), "tok");
  ASSERT_TRUE(client->SendHeartbeatWithResponse(ctx_, "c1"));
  EXPECT_FALSE(server_.Last().HasHeader("Authorization"));
}

}  // namespace
}  // namespace halvo::proxy
