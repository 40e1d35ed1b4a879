// Failed runs are tried again by themselves on a growing backoff; while a
// folder waits its slot, its other automatic triggers wait with it; a device
// that answers again is caught up at once; and a run that ends by an
// exception still ends as a run.
#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Eventually;
using testing::Json;
using testing::RecordedRequest;

// The device fails every preparation while `down` is set; otherwise it
// answers every run with an empty transfer list.
class RetryTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    device_.SetRoute([this](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method == "POST" && r.path == "/v2/files/backup/client-1") {
        if (down_) return Json(503, R"({"message":"gateway busy"})");
        return Json(200, R"({"data":{"backup_folder_path":"/dev","client_folder_path":"x"}})");
      }
      if (r.method == "PUT") return Json(200, R"({"data":{}})");
      return std::nullopt;
    });
    folder_ = data_.Join("docs");
    data_.WriteFile("docs/file.txt", "content");
    Configure(folder_, "/cfg");
  }

  std::vector<std::string> Reasons() const {
    std::vector<std::string> out;
    for (auto e : events_->Named(testing::kBegin)) out.push_back(e.properties["triggered_by"]);
    return out;
  }
  size_t Ends() const { return events_->Named(testing::kEnd).size(); }
  // A run from a change mark, waited for.
  void RunFromChange() {
    service_->HandleFSNotifyEvent(folder_ + "/file.txt");
    AdvanceClock(11s);
    service_->CheckChangeMarks(ctx_, 10s);
  }
  // One periodic check, and the runs it queued waited for.
  void CheckAndWait(size_t wantEnds) {
    service_->CheckChangeMarks(ctx_, 10s);
    EXPECT_TRUE(Eventually([&] { return Ends() >= wantEnds && Peer().SessionCount() == 0; }, 10s));
  }
  std::chrono::milliseconds UntilRetry() {
    auto due = Peer().RetryDue(folder_);
    return due ? std::chrono::duration_cast<std::chrono::milliseconds>(*due - Now()) : -1ms;
  }

  std::atomic<bool> down_{false};
  std::string folder_;
  Context ctx_ = Context::Background();
};

TEST_F(RetryTest, AFailedRunIsTriedAgainOnTheBackoffUntilOneSucceeds) {
  down_ = true;
  RunFromChange();
  ASSERT_EQ(Ends(), 1u);
  EXPECT_EQ(UntilRetry(), 30s);

  AdvanceClock(29s);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 1u) << "not before its slot";
  AdvanceClock(1s);
  CheckAndWait(2);
  EXPECT_EQ(UntilRetry(), 60s) << "the second failure in a row waits a minute";

  down_ = false;
  AdvanceClock(60s);
  CheckAndWait(3);
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"client-side file change", "retry", "retry"}));
  EXPECT_EQ(Peer().RetryDue(folder_), std::nullopt) << "a success ends the backoff";
  AdvanceClock(1h);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 3u);
  EXPECT_NE(Logged().find("INFO:  backup of folder " + folder_ + " failed (2 in a row); it is tried again in 60 s"),
            std::string::npos);
}

TEST_F(RetryTest, DelaysDoubleUpToHalfAnHourWithTheirJitter) {
  const std::chrono::seconds kWant[] = {30s, 60s, 120s, 240s, 480s, 960s, 1800s, 1800s};
  for (auto want : kWant) {
    Peer().RunEnded(folder_, Error("no device"));
    EXPECT_EQ(UntilRetry(), want);
  }
  Peer().RunEnded(folder_, Ok());
  EXPECT_EQ(Peer().RetryDue(folder_), std::nullopt);

  retryJitter_ = [] { return 1.1; };
  Rebuild();
  Peer().RunEnded(folder_, Error("no device"));
  EXPECT_EQ(UntilRetry(), 33s);
}

// A change, or the listing's difference, of a folder waiting in its backoff
// starts no run of its own: the retry on the slot covers it.
TEST_F(RetryTest, MarksOfAFolderInItsBackoffWaitForTheSlot) {
  down_ = true;
  RunFromChange();
  down_ = false;
  service_->HandleFSNotifyEvent(folder_ + "/file.txt");
  Peer().SetRemoteChangeMark(folder_, Now());
  AdvanceClock(15s);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 1u);
  EXPECT_TRUE(Peer().HasClientChangeMark(folder_));

  AdvanceClock(15s);
  CheckAndWait(2);
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"client-side file change", "retry"}));
  EXPECT_FALSE(Peer().HasClientChangeMark(folder_));
  EXPECT_EQ(Peer().RemoteChangeMark(folder_), std::nullopt);
  AdvanceClock(1min);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 2u);
}

TEST_F(RetryTest, ADeviceThatAnswersAgainIsCaughtUpAtOnce) {
  down_ = true;
  RunFromChange();
  service_->deviceState().Failed("503 Service Unavailable");
  down_ = false;
  AdvanceClock(2s);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 1u);
  service_->deviceState().Answered();
  CheckAndWait(2);
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"client-side file change", "retry"}));
}

TEST_F(RetryTest, PausedAndStoppedFoldersAreNotTried) {
  down_ = true;
  RunFromChange();
  ASSERT_TRUE(service_->StopBackup(folder_, true));
  EXPECT_EQ(Peer().RetryDue(folder_), std::nullopt);

  Peer().RunEnded(folder_, Error("no device"));
  Configure(folder_, "/cfg", /*paused=*/true);
  AdvanceClock(31s);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons().size(), 1u);
  EXPECT_EQ(Peer().RetryDue(folder_), std::nullopt);
}

// A change while the folder's run goes on may be one the run's scan has
// already passed: its mark waits for the run to end.
TEST_F(RetryTest, AChangeDuringARunWaitsForItsEnd) {
  BackupSession running;
  running.runID = 7;
  Peer().RegisterSession(folder_, running);
  service_->HandleFSNotifyEvent(folder_ + "/file.txt");
  AdvanceClock(11s);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_TRUE(Peer().HasClientChangeMark(folder_));
  EXPECT_TRUE(Reasons().empty());

  Peer().RemoveSession(folder_, 7);
  service_->CheckChangeMarks(ctx_, 10s);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"client-side file change"});
}

// Every stage's exceptions end the run as a failed run: its session goes,
// its end event and failure report go out, and it is tried again.
TEST_F(RetryTest, ARunThatEndsByAnExceptionEndsAsAFailedRun) {
  class ThrowingServerCheck : public proxy::ClientWithResponsesInterface {
   public:
    explicit ThrowingServerCheck(std::shared_ptr<proxy::ClientWithResponsesInterface> real) : real_(std::move(real)) {}
    Result<proxy::CompleteFolderBackupResponse> CompleteFolderBackupWithResponse(
        const Context& ctx, const std::string& id, const proxy::CompleteFolderBackupParams& p,
        std::vector<proxy::RequestEditorFn> e) override {
      completions.push_back(p.Success.value_or(false));
      return real_->CompleteFolderBackupWithResponse(ctx, id, p, std::move(e));
    }
    Result<proxy::DeleteFolderBackupResponse> DeleteFolderBackupWithResponse(
        const Context& ctx, const std::string& id, const proxy::DeleteFolderBackupParams& p,
        std::vector<proxy::RequestEditorFn> e) override {
      return real_->DeleteFolderBackupWithResponse(ctx, id, p, std::move(e));
    }
    Result<proxy::GetAllFolderBackupsResponse> GetAllFolderBackupsWithResponse(
        const Context& ctx, std::vector<proxy::RequestEditorFn> e) override {
      return real_->GetAllFolderBackupsWithResponse(ctx, std::move(e));
    }
    Result<proxy::GetFolderBackupsByClientIDResponse> GetFolderBackupsByClientIDWithResponse(
        const Context& ctx, const std::string& id, const proxy::GetFolderBackupsByClientIDParams& p,
        std::vector<proxy::RequestEditorFn> e) override {
      return real_->GetFolderBackupsByClientIDWithResponse(ctx, id, p, std::move(e));
    }
    Result<proxy::GetHeartbeatResponse> GetHeartbeatWithResponse(const Context& ctx, const std::string& id,
                                                                 std::vector<proxy::RequestEditorFn> e) override {
      return real_->GetHeartbeatWithResponse(ctx, id, std::move(e));
    }
    Result<proxy::RunFolderBackupResponse> RunFolderBackupWithBodyWithResponse(
        const Context&, const std::string&, const proxy::RunFolderBackupParams&, const std::string&, std::string,
        std::vector<proxy::RequestEditorFn>) override {
      throw std::bad_alloc();
    }
    Result<proxy::RunFolderBackupResponse> RunFolderBackupWithResponse(
        const Context& ctx, const std::string& id, const proxy::RunFolderBackupParams& p,
        const proxy::FolderBackup& b, std::vector<proxy::RequestEditorFn> e) override {
      return real_->RunFolderBackupWithResponse(ctx, id, p, b, std::move(e));
    }
    Result<proxy::SendHeartbeatResponse> SendHeartbeatWithResponse(const Context& ctx, const std::string& id,
                                                                   std::vector<proxy::RequestEditorFn> e) override {
      return real_->SendHeartbeatWithResponse(ctx, id, std::move(e));
    }
    std::vector<bool> completions;

   private:
    std::shared_ptr<proxy::ClientWithResponsesInterface> real_;
  };
  std::shared_ptr<ThrowingServerCheck> client;
  wrapProxy_ = [&](std::shared_ptr<proxy::ClientWithResponsesInterface> real) {
    client = std::make_shared<ThrowingServerCheck>(std::move(real));
    return client;
  };
  Rebuild();

  auto r = service_->StartBackupAndSync(ctx_, folder_, "/cfg", true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "internal error: std::bad_alloc");
  EXPECT_EQ(Peer().SessionCount(), 0u);
  EXPECT_EQ(Ends(), 1u);
  EXPECT_EQ(client->completions, std::vector<bool>{false});
  auto errors = events_->Named(testing::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().properties["message"], "internal error: std::bad_alloc");
  EXPECT_EQ(UntilRetry(), 30s);
  // The folder is not "in progress" for good: the next run begins.
  EXPECT_FALSE(service_->StartBackupAndSync(ctx_, folder_, "/cfg", true, false));
  EXPECT_EQ(Ends(), 2u);
}

}  // namespace
}  // namespace halvo
