// GET /backup/errors over a real socket: validation, the key, unknown
// folders and the answer's shape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api_server_fixture.h"

namespace halvo::api::testing {
namespace {

using nlohmann::json;

// Runs against a server that already has one folder configured. It is added as paused, so it is
// known to the API while no run has been started for it.
class BackupErrorsAPITest : public APIServerFixture {
 protected:
  void SetUp() override {
    APIServerFixture::SetUp();
    Start();
    folder_ = dir_.path();
    json add = {{"client_folder_path", folder_}, {"backup_folder_path", "/DATA/Backup/c"}, {"paused", true}};
    ASSERT_EQ(Call("POST", "/backup", add.dump()).status, 200);
  }

  std::string Target(const std::string& folder) { return "/backup/errors?client_folder_path=" + folder; }

  std::string folder_;
};

TEST_F(BackupErrorsAPITest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string target;
    bool withKey;
    int wantStatus;
    std::string wantMessage;
  };
  // An empty wantMessage means that the wording is left open; the answer must then still be JSON
  // with a message member. An unknown folder gives 404, unlike DELETE /backup, which succeeds for
  // one.
  const Case kCases[] = {
      {"no key", Target(folder_), false, 403, ""},
      {"no folder parameter", "/backup/errors", true, 400, ""},
      {"unknown folder", Target("/not/configured"), true, 404,
       "no backup found for client folder path /not/configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Call("GET", c.target, "", {}, c.withKey);
    EXPECT_EQ(r.status, c.wantStatus);
    if (!c.wantMessage.empty()) EXPECT_EQ(Message(r), c.wantMessage);
    else EXPECT_NE(Message(r).find("<no message"), 0u) << r.body;
  }
}

TEST_F(BackupErrorsAPITest, NoFinishedRunIsAnEmptyList) {
  auto r = Call("GET", Target(folder_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8");
  // The whole object is compared, so cid and finished_at must be absent before a run has finished,
  // and errors has to be an empty array and not null.
  EXPECT_EQ(json::parse(r.body), (json{{"client_folder_path", folder_}, {"count", 0}, {"errors", json::array()}}));
}

TEST_F(BackupErrorsAPITest, AnswersTheKeptFailuresWithTheirTotal) {
  BackupErrors kept;
  kept.CID = "a1B2";
  kept.FinishedAt = 1766300000;
  // The total is set independently of the list and must come back as 1234, not as the number of
  // entries kept.
  kept.Count = 1234;
  // Each path carries its index, so finding dir/f999 at position 999 shows that the order is
  // preserved.
  for (size_t i = 0; i < kMaxKeptBackupErrors; ++i) kept.Errors.push_back({"dir/f" + std::to_string(i), "refused"});
  backend_->SetErrors(kept);

  // Asks for an uncompressed answer, since the body is parsed directly.
  auto r = Call("GET", Target(folder_), "", {{"Accept-Encoding", "identity"}});
  ASSERT_EQ(r.status, 200);
  auto body = json::parse(r.body);
  EXPECT_EQ(body["client_folder_path"], folder_);
  EXPECT_EQ(body["cid"], "a1B2");
  EXPECT_EQ(body["finished_at"], 1766300000);
  EXPECT_EQ(body["count"], 1234);
  ASSERT_EQ(body["errors"].size(), kMaxKeptBackupErrors);
  EXPECT_EQ(body["errors"][999], (json{{"path", "dir/f999"}, {"message", "refused"}}));
}

}  // namespace
}  // namespace halvo::api::testing
