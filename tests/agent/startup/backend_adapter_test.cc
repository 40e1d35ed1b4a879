// The API's view of the backup service: a run that the API starts waits for
// its folder to be watched first.
#include "agent/startup/backend_adapter.h"

#include <gtest/gtest.h>

#include "agent/backup/backup_fixture.h"

namespace halvo {
namespace {

using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

class BackendAdapterTest : public testing::BackupFixture {};

TEST_F(BackendAdapterTest, FolderIsWatchedBeforeTheRunBegins) {
  // Only the registering POST and PUT requests get an answer here; anything else returns nullopt,
  // so no canned answer is given for it.
  device_.SetRoute([](const RecordedRequest& r) -> std::optional<CannedAnswer> {
    if (r.method == "POST" && r.path == "/v2/files/backup/client-1") {
      return Json(200, R"({"data":{"backup_folder_path":"/dev","client_folder_path":"x"}})");
    }
    if (r.method == "PUT") return Json(200, R"({"data":{}})");
    return std::nullopt;
  });
  std::string folder = data_.Join("docs");
  data_.WriteFile("docs/a.txt", "a");
  Configure(folder, "/cfg/docs");

  std::vector<std::string> watched;
  // 99 is a value the run cannot leave by chance: if the callback were never called, the checks
  // for 0 below would fail instead of passing on an initial zero.
  size_t beginsWhenWatched = 99, requestsWhenWatched = 99;
  // The counts are taken inside the callback because once StartBackupAndSync has returned, the
  // begin event is already there and the order can no longer be seen.
  BackupServiceBackend backend(service_, [&](const Context&, const std::string& f) {
    watched.push_back(f);
    beginsWhenWatched = events_->Named("client:run_backup_begin").size();
    requestsWhenWatched = device_.Requests().size();
  });
  ASSERT_TRUE(backend.StartBackupAndSync(Context::Background(), folder, "/cfg/docs", true, false));
  EXPECT_EQ(watched, std::vector<std::string>{folder});
  EXPECT_EQ(beginsWhenWatched, 0u);
  EXPECT_EQ(requestsWhenWatched, 0u);
  // One begin event afterwards shows that the earlier 0 came from the order, not from a run that
  // never began.
  EXPECT_EQ(events_->Named("client:run_backup_begin").size(), 1u);
}

}  // namespace
}  // namespace halvo
