// Runs beyond the service's limit wait for a run worker: how a waiting run
// looks to the listing, the events, a pause, a removal, a second trigger and
// a restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/events/property_map.h"
#include "backup_fixture.h"
#include "support/eventually.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::Json;
using testing::RecordedRequest;

using testing::kBegin;
using testing::kEnd;

// A device that holds every preparation until the test lets them go, and
// counts the runs it sees under way: from a folder's preparation to its
// completion report.
class AdmissionTest : public testing::BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    maxRunsAtOnce_ = 2;
    Rebuild();
    device_.SetRoute([this](const RecordedRequest& r) -> std::optional<CannedAnswer> {
      if (r.method == "POST" && r.Query().find("prepare_only=true") != std::string::npos) {
        std::unique_lock lock(mu_);
        open_.insert(nlohmann::json::parse(r.body).value("client_folder_path", ""));
        peak_ = std::max(peak_, open_.size());
        ++prepares_;
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [&] { return !holding_; });
        return Json(200, R"({"data":{"backup_folder_path":"/dev","client_folder_path":"x"}})");
      }
      if (r.method == "POST") return Json(200, R"({"data":{"backup_folder_path":"/dev","client_folder_path":"x"}})");
      if (r.method == "PUT") {
        std::lock_guard lock(mu_);
        auto at = r.Query().find("client_folder_path=");
        if (at != std::string::npos) open_.erase(Unescaped(r.Query().substr(at + 19, r.Query().find('&', at) - at - 19)));
        return Json(200, R"({"data":{}})");
      }
      return std::nullopt;
    });
  }

  // Decodes a query value: "a+b%20c" becomes "a b c". A percent sign with fewer than two
  // characters after it is kept as it is.
  static std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  }

  // A configured folder with one file, so that its run waits for its
  // preparation.
  std::string Folder(const std::string& name) {
    data_.WriteFile(name + "/a.txt", "a");
    std::string folder = data_.Join(name);
    Configure(folder, "/cfg/" + name);
    return folder;
  }

  // Queues a run; its outcome goes to outcomes_[folder].
  void Queue(const std::string& folder, bool needRestart = false, const std::string& backup = "") {
    BackupService::QueuedRunHooks hooks;
    // The hook takes mu_ and can run before QueueBackupAndSync returns, as with a folder that
    // already waits, so Queue must not be called with mu_ held.
    hooks.done = [this, folder](const Result<void>& r) {
      std::lock_guard lock(mu_);
      outcomes_[folder].push_back(r ? "ok" : r.error().text());
      cv_.notify_all();
    };
    service_->QueueBackupAndSync(WithProperties(Context::Background(), {}), folder,
                                 backup.empty() ? "/cfg" : backup, true, needRestart, std::move(hooks));
  }

  // Counts preparations that have arrived, not finished. While holding_ is true, each of them
  // keeps its run under way, so a test can count on the workers being occupied.
  bool WaitPrepares(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return prepares_ >= n; });
  }
  bool WaitOutcomes(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      // Sums over all folders, since one folder can receive several outcomes.
      size_t told = 0;
      for (const auto& [folder, outcomes] : outcomes_) told += outcomes.size();
      return told >= n;
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Lets go of the held preparations and of later ones too, because nothing sets the flag back.
    // The condition variable is shared by device and test waits, hence notify_all.
    holding_ = false;
    cv_.notify_all();
  }
  // Returns a copy, so callers can index it without the lock; a folder with no outcome yet reads
  // as an empty list.
  std::map<std::string, std::vector<std::string>> Outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  // The folders whose runs began, one entry per begin event.
  std::multiset<std::string> Begun() const {
    std::multiset<std::string> out;
    for (const auto& e : events_->Named(kBegin)) out.insert(e.properties.at("client_folder_path"));
    return out;
  }

  // Guards the fields below, which are used by the device's route, the done hooks and the test
  // thread.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool holding_ = true;
  size_t prepares_ = 0;
  // Folders prepared but not yet reported complete. peak_ keeps the largest size this set has
  // reached.
  std::set<std::string> open_;
  size_t peak_ = 0;
  std::map<std::string, std::vector<std::string>> outcomes_;
};

TEST_F(AdmissionTest, RunsBeyondTheLimitWaitUnlistedAndSilentThenRunInTurn) {
  std::vector<std::string> folders;
  for (int i = 0; i < 6; ++i) folders.push_back(Folder("f" + std::to_string(i)));
  for (const auto& f : folders) Queue(f);
  // Both workers must be held in a preparation before anything is counted: six queued runs then
  // split into two sessions and four waiting.
  ASSERT_TRUE(WaitPrepares(2));

  EXPECT_EQ(Peer().SessionCount(), 2u);
  EXPECT_EQ(Peer().WaitingRuns(), 4u);
  EXPECT_EQ(events_->Named(kBegin).size(), 2u);  // the waiting ones send nothing yet
  auto listed = service_->GetBackups();
  ASSERT_TRUE(listed);
  size_t inProgress = 0;
  for (const auto& record : *listed) {
    // InProgress and a session must go together in each record, so a waiting folder shows neither.
    EXPECT_EQ(record.InProgress.value_or(false), record.Session.has_value()) << record.ClientFolderPath;
    inProgress += record.InProgress.value_or(false);
  }
  EXPECT_EQ(inProgress, 2u);

  Release();
  ASSERT_TRUE(WaitOutcomes(folders.size()));
  for (const auto& f : folders) EXPECT_EQ(Outcomes()[f], std::vector<std::string>{"ok"}) << f;
  // Exactly two: the limit was reached and not exceeded, even after the release.
  EXPECT_EQ(Peak(), 2u);
  // Compared as multisets because the order in which runs begin is not fixed, while a folder that
  // began twice would still show.
  EXPECT_EQ(Begun(), std::multiset<std::string>(folders.begin(), folders.end()));
  EXPECT_EQ(events_->Named(kEnd).size(), folders.size());
  EXPECT_EQ(Peer().SessionCount(), 0u);
  EXPECT_EQ(Peer().WaitingRuns(), 0u);
}

TEST_F(AdmissionTest, AWaitingRunIsDroppedByAStopAndNeverQueuedTwice) {
  // One worker makes the state predictable: `busy` occupies it and whatever is queued afterwards
  // has to wait. The device's route survives Rebuild().
  maxRunsAtOnce_ = 1;
  Rebuild();
  const std::string busy = Folder("busy"), paused = Folder("paused"), removed = Folder("removed"),
                    twice = Folder("twice");
  Queue(busy);
  ASSERT_TRUE(WaitPrepares(1));
  for (const auto& f : {paused, removed, twice, twice}) Queue(f);
  // Four calls but three entries, since the second `twice` is not queued again.
  EXPECT_EQ(Peer().WaitingRuns(), 3u);
  EXPECT_NE(Logged().find("a backup of folder " + twice + " already waits to start"), std::string::npos);
  EXPECT_EQ(Outcomes()[twice], std::vector<std::string>{"ok"});  // the second one, at once

  ASSERT_TRUE(service_->StopBackup(paused, true));
  ASSERT_TRUE(service_->StopBackup(removed, false));
  // Read without waiting: a dropped run must have reported its outcome by the time StopBackup
  // returns, and as "ok", not as an error.
  EXPECT_EQ(Outcomes()[paused], std::vector<std::string>{"ok"});
  EXPECT_EQ(Outcomes()[removed], std::vector<std::string>{"ok"});
  EXPECT_EQ(Peer().WaitingRuns(), 1u);

  Release();
  // Five outcomes for five Queue calls: one for the repeated `twice`, two for the stopped runs,
  // then `busy` and the remaining `twice`.
  ASSERT_TRUE(WaitOutcomes(5));
  EXPECT_EQ(Begun(), (std::multiset<std::string>{busy, twice}));
  // A dropped run must leave no trace at the device, not even a preparation.
  for (const auto& r : device_.Requests()) {
    EXPECT_EQ(r.body.find(paused), std::string::npos) << r.method << " " << r.path;
    EXPECT_EQ(r.body.find(removed), std::string::npos) << r.method << " " << r.path;
  }
}

TEST_F(AdmissionTest, ARestartReplacesTheWaitingRun) {
  maxRunsAtOnce_ = 1;
  Rebuild();
  const std::string busy = Folder("busy"), moved = Folder("moved");
  Queue(busy);
  ASSERT_TRUE(WaitPrepares(1));
  Queue(moved, false, "/old");
  // With needRestart set, the second call takes the place of the waiting run, unlike the plain
  // repeat in the test above, so the count stays at 1.
  Queue(moved, true, "/new");
  EXPECT_EQ(Peer().WaitingRuns(), 1u);
  Release();
  // Three calls give three outcomes but only two begin events, so the replaced run is also told,
  // though it never starts.
  ASSERT_TRUE(WaitOutcomes(3));
  auto begins = events_->Named(kBegin);
  ASSERT_EQ(begins.size(), 2u);
  // `busy` held the only worker, so its begin event comes first and `moved` is at index 1, with
  // the folder from the later call.
  EXPECT_EQ(begins[1].properties["client_folder_path"], moved);
  EXPECT_EQ(begins[1].properties["backup_folder_path"], "/new");
}

TEST_F(AdmissionTest, AWaitingCallerThatGivesUpGetsItsErrorAndTheRunNeverBegins) {
  maxRunsAtOnce_ = 1;
  Rebuild();
  const std::string busy = Folder("busy"), late = Folder("late");
  Queue(busy);
  ASSERT_TRUE(WaitPrepares(1));
  Context caller = WithProperties(Context::Background(), {});
  std::optional<Result<void>> result;
  // StartBackupAndSync blocks its caller, so it needs a thread of its own. `result` needs no lock
  // because it is read only after join().
  std::thread waiter([&] { result = service_->StartBackupAndSync(caller, late, "/cfg", true, false); });
  // Cancelling before the run is queued would test a different path, so the test first sees it
  // waiting.
  ASSERT_TRUE(halvo::testing::Eventually([&] { return Peer().WaitingRuns() == 1; }));
  caller.Cancel();
  waiter.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "context canceled");
  Release();
  // One outcome only: `late` was started without hooks, so just `busy` reports here.
  ASSERT_TRUE(WaitOutcomes(1));
  // Polled, because the cancelled entry may leave the queue later than its caller gets the error.
  ASSERT_TRUE(halvo::testing::Eventually([&] { return Peer().WaitingRuns() == 0; }));
  EXPECT_EQ(Begun(), std::multiset<std::string>{busy});
}

}  // namespace
}  // namespace halvo
